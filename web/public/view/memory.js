// RAM as boxes, one a word, highest address at the top as stacks are drawn:
// the live stack frame by frame, then the words around the global variables.
// Each box is labelled with what the debug information says it is; a word
// that changed since the last stop shows old -> new.
import { element, hex32 } from './format.js';

export class MemoryView {
    constructor(host) {
        this.host = host;
    }

    update(snapshot) {
        if (!snapshot) { this.host.replaceChildren(); return; }
        const words = [...snapshot.words].sort((a, b) => b.address - a.address);
        const stack = words.filter((w) => w.region === 'stack' || w.region === 'free');
        const globals = words.filter((w) => w.region === 'global' || w.region === 'ram');
        const parts = [element('h3', 'group-title', 'Stack')];
        parts.push(...this.stackGroups(snapshot, stack));
        if (globals.length > 0 && stack.length > 0) {
            const gap = stack[stack.length - 1].address - (globals[0].address + 4);
            if (gap > 0) parts.push(element('div', 'gap', `\u22ee  ${gap} bytes not shown`));
        }
        parts.push(element('h3', 'group-title', 'Global variables'));
        parts.push(...globals.map((w) => wordRow(w)));
        this.host.replaceChildren(...parts);
    }

    // One box per frame that owns stack, outermost first; the frames inlined
    // into it are named in its title.
    stackGroups(snapshot, stack) {
        const groups = [];
        const frames = snapshot.frames;
        const owners = frames.filter((f) => !f.inlined).reverse();
        for (const f of owners) {
            const inlinedHere = [];
            for (let i = frames.indexOf(f) - 1; i >= 0 && frames[i].inlined; i--) inlinedHere.push(frames[i]);
            const group = element('div', 'frame');
            group.dataset.frame = f.func;
            const title = element('div', 'frame-title');
            title.append(element('b', null, `${f.func}'s frame`));
            const where = [f.line ? `at line ${f.line}` : null, f.cfa !== null ? `top ${hex32(f.cfa)}` : null].filter(Boolean).join(' \u00b7 ');
            title.append(element('span', 'frame-where', where));
            group.append(title);
            for (const g of inlinedHere) group.append(element('div', 'frame-note', `running ${g.func}, inlined into ${f.func}`));
            for (const v of [...inlinedHere, f].flatMap((x) => x.variables.map((v) => ({ v, x })))) {
                const note = variableNote(v.v, v.x);
                if (note) group.append(note);
            }
            const mine = stack.filter((w) => w.region === 'stack' && w.frame === f.level);
            if (mine.length === 0) group.append(element('div', 'frame-note empty', 'nothing on the stack yet'));
            group.append(...mine.map((w) => wordRow(w)));
            groups.push(group);
        }
        const free = stack.filter((w) => w.region === 'free');
        if (free.length > 0) {
            const group = element('div', 'frame free');
            group.append(element('div', 'frame-note empty', 'free stack: the next call\u2019s frame goes here'));
            group.append(...free.map((w) => wordRow(w)));
            groups.push(group);
        }
        return groups;
    }
}

// A variable that has no box of its own on the stack: where it is instead.
function variableNote(v, frame) {
    if (v.location.kind === 'memory') return null;
    const note = element('div', 'frame-note variable');
    note.dataset.variable = v.name;
    const kind = v.arg ? 'parameter' : 'local';
    note.append(element('b', null, v.name), ` (${kind}${v.type ? `, ${v.type}` : ''}): `);
    if (v.location.kind === 'register') {
        const live = frame.level === 0 || frame.inlined;
        note.append(live ? `in register ${v.location.register} \u2192 see Registers` : `in register ${v.location.register} (the caller's copy)`);
    } else {
        note.append(element('i', null, v.location.words || 'no location'));
    }
    return note;
}

function wordRow(w) {
    const row = element('div', `word ${w.region}`);
    row.dataset.label = w.label;
    const address = element('span', 'address', hex32(w.address));
    if (w.sp) address.prepend(element('span', 'sp', 'sp \u25b8 '));
    const box = element('span', 'box');
    box.dataset.address = hex32(w.address);
    const now = w.shown ?? hex32(w.value);
    if (w.old !== null) {
        box.classList.add('changed');
        box.append(element('span', 'old', w.oldShown ?? hex32(w.old)), element('span', 'becomes', ' \u2192 '));
    }
    box.append(element('span', 'value', now));
    const what = element('span', 'what');
    what.append(element('b', null, w.label), element('span', 'detail', w.detail));
    row.append(address, what, box);
    return row;
}
