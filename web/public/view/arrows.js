// The arrows from a reference's box to the box of what it refers to, drawn
// over the page between the two boxes wherever they are laid out.
const SVG = 'http://www.w3.org/2000/svg';

export class Arrows {
    constructor(svg) {
        this.svg = svg;
        this.pointers = [];
        // The boxes move when the window or a panel changes size (a banner
        // comes, fonts load) or a panel scrolls.
        const redraw = () => this.draw();
        window.addEventListener('resize', redraw);
        document.addEventListener('scroll', redraw, true);
        const resized = new ResizeObserver(redraw);
        for (const e of document.querySelectorAll('main, .panel')) resized.observe(e);
    }

    update(snapshot) {
        this.pointers = snapshot?.pointers || [];
        this.draw();
    }

    draw() {
        const defs = document.createElementNS(SVG, 'defs');
        const marker = document.createElementNS(SVG, 'marker');
        for (const [k, v] of Object.entries({ id: 'head', viewBox: '0 0 10 10', refX: '9', refY: '5', markerWidth: '7', markerHeight: '7', orient: 'auto-start-reverse' })) marker.setAttribute(k, v);
        const tip = document.createElementNS(SVG, 'path');
        tip.setAttribute('d', 'M0,0 L10,5 L0,10 z');
        marker.append(tip);
        defs.append(marker);
        const paths = [];
        for (const p of this.pointers) {
            const from = p.from.register !== undefined
                ? document.querySelector(`.box[data-register="${p.from.register}"]`)
                : document.querySelector(`.box[data-address="${hex(p.from.address)}"]`);
            const to = document.querySelector(`.box[data-address="${hex(p.to)}"]`);
            if (!from || !to) continue;
            const path = document.createElementNS(SVG, 'path');
            const a = visible(from, anchor(from));
            const b = visible(to, to.getBoundingClientRect());
            path.setAttribute('d', route(a, b));
            path.setAttribute('class', a.clipped || b.clipped ? 'arrow clipped' : 'arrow');
            path.setAttribute('marker-end', 'url(#head)');
            path.dataset.from = p.from.register !== undefined ? `register:${p.from.register}` : `memory:${hex(p.from.address)}`;
            path.dataset.to = hex(p.to);
            path.dataset.name = p.name;
            paths.push(path);
        }
        this.svg.replaceChildren(defs, ...paths);
    }
}

// A register's arrow leaves from its whole row, name included, so that it
// does not cross the names of the registers below it.
function anchor(box) {
    const b = box.getBoundingClientRect();
    const row = box.closest('.register')?.getBoundingClientRect();
    if (!row) return b;
    return { left: row.left, right: b.right, top: b.top, height: b.height, width: b.right - row.left };
}

// A box scrolled out of its panel: the arrow ends at the panel's edge, dashed.
function visible(element, rect) {
    let top = rect.top;
    let clipped = false;
    for (let e = element.parentElement; e; e = e.parentElement) {
        const style = getComputedStyle(e);
        if (!/(auto|scroll|hidden)/.test(style.overflowY)) continue;
        const r = e.getBoundingClientRect();
        const centre = Math.min(Math.max(top + rect.height / 2, r.top), r.bottom);
        if (centre !== top + rect.height / 2) { clipped = true; top = centre - rect.height / 2; }
    }
    return { left: rect.left, right: rect.right, width: rect.width, height: rect.height, top, clipped };
}

const hex = (n) => '0x' + (n >>> 0).toString(16).padStart(8, '0');

// From the side of the first box that faces the second, to the facing side
// of the second, as a curve that leaves and arrives horizontally.
function route(a, b) {
    const leftward = b.left + b.width / 2 < a.left + a.width / 2;
    const x1 = leftward ? a.left : a.right;
    const x2 = leftward ? b.right : b.left;
    const y1 = a.top + a.height / 2;
    const y2 = b.top + b.height / 2;
    const bend = Math.max(40, Math.abs(x2 - x1) / 2);
    const c1 = leftward ? x1 - bend : x1 + bend;
    const c2 = leftward ? x2 + bend : x2 - bend;
    return `M${x1},${y1} C${c1},${y1} ${c2},${y2} ${x2},${y2}`;
}
