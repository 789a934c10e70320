// RAM as boxes, one a word, highest address at the top as stacks are drawn:
// the live stack frame by frame, then the words around the global variables.
// Each box is labelled with what the debug information says it is; a word
// that changed since the last stop shows old -> new.
import { element, hex32, simpleValue } from './format.js';

export class MemoryView {
    // `backToChange(address)`: the way back to where a word last changed.
    constructor(host, backToChange = null) {
        this.host = host;
        this.backToChange = backToChange;
    }

    // The stack scrolls (kept with sp in sight); the global variables stay
    // in view below it, so that an arrow to one always has somewhere to land.
    update(snapshot, canGoBack = false) {
        if (!snapshot) { this.host.replaceChildren(); return; }
        const words = [...snapshot.words].sort((a, b) => b.address - a.address);
        const stack = words.filter((w) => w.region === 'stack' || w.region === 'free');
        const globals = words.filter((w) => w.region === 'global' || w.region === 'ram');
        // Beside each word, the way back to where it last changed.
        const back = canGoBack ? this.backToChange : null;
        const stackArea = element('div', 'stack-area');
        stackArea.append(element('h3', 'group-title', 'Stack'), ...this.stackGroups(snapshot, stack, back));
        const globalArea = element('div', 'globals-area');
        if (globals.length > 0 && stack.length > 0) {
            const gap = stack[stack.length - 1].address - (globals[0].address + 4);
            if (gap > 0) globalArea.append(element('div', 'gap', `\u22ee  ${gap} bytes not shown`));
        }
        globalArea.append(element('h3', 'group-title', 'Global variables'), ...globals.map((w) => wordRow(w, back)));
        this.host.replaceChildren(stackArea, globalArea);
        stackArea.querySelector('.sp')?.scrollIntoView({ block: 'nearest' });
    }

    // One box per frame that owns stack, outermost first; the frames inlined
    // into it are named in its title.
    stackGroups(snapshot, stack, back) {
        const groups = [];
        const frames = snapshot.frames;
        const owners = frames.filter((f) => !f.inlined).reverse();
        for (const f of owners) {
            const inlinedHere = [];
            for (let i = frames.indexOf(f) - 1; i >= 0 && frames[i].inlined; i--) inlinedHere.push(frames[i]);
            const group = element('div', 'frame');
            group.dataset.frame = f.func;
            const title = element('div', 'frame-title');
            title.append(element('b', null, frameTitle(f)));
            const where = [f.line ? `at line ${f.line}` : null, f.cfa !== null ? `top ${hex32(f.cfa)}` : null].filter(Boolean).join(' \u00b7 ');
            title.append(element('span', 'frame-where', where));
            group.append(title);
            for (const g of inlinedHere) group.append(element('div', 'frame-note', `running ${g.func}, inlined into ${f.func}`));
            // The frame this one has called, if any (an inlined one runs in this one's).
            const inner = frames.slice(0, frames.indexOf(f)).reverse().find((x) => !x.inlined) ?? null;
            for (const v of [...inlinedHere, f].flatMap((x) => x.variables)) {
                const note = variableNote(v, inner);
                if (note) group.append(note);
            }
            const mine = stack.filter((w) => w.region === 'stack' && w.frame === f.level);
            if (mine.length === 0) group.append(element('div', 'frame-note empty', 'nothing on the stack yet'));
            group.append(...mine.map((w) => wordRow(w, back)));
            groups.push(group);
        }
        const free = stack.filter((w) => w.region === 'free');
        if (free.length > 0) {
            const group = element('div', 'frame free');
            group.append(element('div', 'frame-note empty', 'free stack: the next call\u2019s frame goes here'));
            group.append(...free.map((w) => wordRow(w)));   // nothing there to go back to
            groups.push(group);
        }
        return groups;
    }
}

// A variable gdb has no value of, by where the pc is against the places its
// location list gives it.
const NOWHERE = {
    before: 'not there yet: it gets its first value further on',
    between: 'kept nowhere at this point: it has a place again further on',
    after: 'optimized out here: the compiler keeps it nowhere any more',
};

// gdb's name for the frame the core stacked on taking an exception.
const EXCEPTION_FRAME = '<signal handler called>';

// A frame as a person would name it: the function, or the exception entry.
function frameName(f) {
    return f.func === EXCEPTION_FRAME ? 'the exception handler' : f.func;
}

function frameTitle(f) {
    return f.func === EXCEPTION_FRAME ? 'Exception entry: the registers the core stacked' : `${f.func}'s frame`;
}

// A variable that has no box of its own on the stack: where it is instead.
// An outer frame's register is the value it will have again once the call it
// is in returns.
function variableNote(v, inner) {
    if (v.location.kind === 'memory') return null;
    const note = element('div', 'frame-note variable');
    note.dataset.variable = v.name;
    const kind = v.arg ? 'parameter' : 'local';
    note.append(element('b', null, v.name), ` (${kind}${v.type ? `, ${v.type}` : ''})`);
    if (simpleValue(v.value)) note.append(' = ', element('span', 'mono', v.value));
    note.append(': ');
    if (v.value === '<optimized out>') {
        note.append(element('i', null, NOWHERE[v.location.when] ?? 'optimized out: the compiler keeps it nowhere'));
    } else if (v.location.kind === 'register') {
        note.append(inner ? `in register ${v.location.register}, restored when ${frameName(inner)} returns`
            : `in register ${v.location.register} \u2192 see Registers`);
    } else {
        note.append(element('i', null, v.location.words || 'no location'));
    }
    return note;
}

// One word's row; `back(address)`, when given, is the way back to where the
// word last changed.
function wordRow(w, back = null) {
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
    if (back) {
        const button = element('button', 'back-to-change', '\u27f2');
        button.title = `Back to the last change of ${w.label} (gdb: a watchpoint on it, reverse-continue)`;
        button.addEventListener('click', () => back(w.address));
        row.append(button);
    }
    return row;
}
