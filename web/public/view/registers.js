// The core's registers as gdb names them; the ones that changed since the
// last stop are marked, and a register that holds a variable says which (and,
// for a reference or pointer, whose address it holds).  The FPU's come
// after them, folded: s0-s31 with the float each holds, and fpscr.
import { element, simpleValue } from './format.js';

const FP_SINGLE = /^s\d+$/;
const isFp = (name) => FP_SINGLE.test(name) || name === 'fpscr';

// The float an s register's bits are, as C would print it with %g.
function asFloat(hex) {
    const view = new DataView(new ArrayBuffer(4));
    view.setUint32(0, Number.parseInt(hex, 16) >>> 0);
    return Number(view.getFloat32(0).toPrecision(7)).toString();
}

export class RegistersView {
    constructor(host) {
        this.host = host;
        this.fpOpen = false;
    }

    update(snapshot) {
        if (!snapshot) { this.host.replaceChildren(); return; }
        const labelAt = new Map(snapshot.words.map((w) => [w.address, w.label]));
        const core = snapshot.registers.filter((r) => !isFp(r.name));
        // s0 to s31, then fpscr: gdb lists fpscr first.
        const fp = [...snapshot.registers.filter((r) => FP_SINGLE.test(r.name)),
            ...snapshot.registers.filter((r) => r.name === 'fpscr')];
        const rows = core.map((r) => this.row(r, snapshot, labelAt));
        if (fp.length > 0) rows.push(this.fpGroup(fp, snapshot, labelAt));
        this.host.replaceChildren(...rows);
    }

    fpGroup(fp, snapshot, labelAt) {
        const group = element('details', 'fpu');
        group.open = this.fpOpen;
        group.addEventListener('toggle', () => { this.fpOpen = group.open; });
        const changed = fp.filter((r) => r.changed).length;
        group.append(element('summary', null, `FPU: s0–s31, fpscr${changed ? ` (${changed} changed)` : ''}`),
            ...fp.map((r) => this.row(r, snapshot, labelAt)));
        return group;
    }

    row(r, snapshot, labelAt) {
        const pointers = snapshot.pointers.filter((p) => p.from.register === r.name);
        const row = element('div', 'register');
        row.classList.toggle('changed', r.changed);
        row.classList.toggle('home', r.holds.length > 0);
        row.classList.toggle('pointer', pointers.length > 0);
        const box = element('span', 'box', r.value);
        box.dataset.register = r.name;
        const what = element('span', 'what');
        if (FP_SINGLE.test(r.name)) what.append(element('span', 'float', `= ${asFloat(r.value)}`));
        for (const h of r.holds) {
            const v = element('span', 'holds');
            v.append(element('b', null, h.name), `: ${h.func}'s ${h.arg ? 'parameter' : 'local'}${h.type ? ` (${h.type})` : ''}`);
            if (simpleValue(h.value)) v.append(` = ${h.value}`);
            what.append(v);
        }
        for (const p of pointers) {
            const target = labelAt.get(p.to);
            what.append(element('span', 'points', `holds the address of ${target || 'the box it points at'}`));
        }
        if (r.changed) what.append(element('span', 'was', `was ${r.old}`));
        row.append(element('span', 'name', r.name), box, what);
        return row;
    }
}
