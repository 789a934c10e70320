'use strict';
// The board as the page draws it at a stop, all of it asked of gdb: the
// registers, the frames with their variables and where each variable lives,
// and the RAM words around the global variables and on the live stack, each
// labelled with what it is.  A word or register that changed since the
// previous snapshot carries its old value.
const { parseFrameInfo, parseAddressInfo, parseSymbolInfo, heldAddress } = require('./gdb_text');
const { PLAIN_NAME } = require('./program');
const { readWords } = require('./memory');
const { quote } = require('./mi');

const MAX_FRAMES = 16;
const MAX_STACK_WORDS = 48;
const FREE_WORDS_BELOW_SP = 2;   // a glimpse of where the stack grows next
const WORDS_AROUND_GLOBALS = 1;

async function takeSnapshot(gdb, program, previous) {
    const registers = await readRegisters(gdb, program, previous);
    const sp = registers.find((r) => r.name === 'sp')?.word;
    const frames = await readFrames(gdb);
    for (const f of frames) f.variables = await readVariables(gdb, f, f.level > 0 && !frames[f.level - 1].inlined);
    const words = await readRamWords(gdb, program, frames, sp, previous);
    markRegisterHomes(registers, frames);
    const pointers = findPointers(frames, words);
    const top = frames[0];
    return {
        location: top ? {
            func: top.func, line: top.line, pc: top.pc,
            file: program.files.find((f) => f.fullname === top.fullname)?.id ?? null,
        } : null,
        registers, frames: frames.map(publicFrame), words, pointers,
    };
}

async function readRegisters(gdb, program, previous) {
    const values = (await gdb.command('-data-list-register-values x')).results['register-values'];
    const byNumber = new Map(values.map((v) => [Number(v.number), v.value]));
    const before = new Map((previous?.registers || []).map((r) => [r.name, r.value]));
    return program.registers.filter((r) => byNumber.has(r.number)).map((r) => {
        const value = byNumber.get(r.number);
        const old = before.get(r.name);
        return { name: r.name, value, word: Number.parseInt(value, 16), changed: old !== undefined && old !== value, old: old ?? null, holds: [] };
    });
}

async function readFrames(gdb) {
    const stack = (await gdb.command(`-stack-list-frames 0 ${MAX_FRAMES - 1}`)).results.stack;
    const frames = [];
    for (const f of stack) {
        const level = Number(f.level);
        const info = parseFrameInfo(
            (await gdb.command(`-interpreter-exec --thread 1 --frame ${level} console "info frame"`)).console.join(''));
        frames.push({
            level, func: f.func || '??', fullname: f.fullname || null, line: f.line ? Number(f.line) : null,
            pc: Number.parseInt(f.addr, 16),
            cfa: info?.cfa ?? null, inlined: info?.inlined ?? false, slots: info?.slots || [],
        });
    }
    return frames;
}

// Arguments first, then locals, each with the place its DWARF location names
// at this frame's pc.  A caller's pc is a return address, and the call is
// before it; a frame inlined into its caller shares the caller's pc.
async function readVariables(gdb, frame, returnAddress) {
    const r = await gdb.command(`-stack-list-variables --thread 1 --frame ${frame.level} --simple-values`);
    const variables = [];
    for (const v of r.results.variables || []) {
        if (!PLAIN_NAME.test(v.name)) continue;
        const text = (await gdb.command(
            `-interpreter-exec --thread 1 --frame ${frame.level} console "info address ${v.name}"`)).console.join('');
        const pc = returnAddress ? frame.pc - 1 : frame.pc;
        variables.push({
            name: v.name, arg: v.arg === '1', type: v.type ?? null, value: v.value ?? null,
            location: parseAddressInfo(text, pc),
            holds: heldAddress(v.type, v.value),
        });
    }
    return variables;
}

// Registers are live for the innermost frame and the frames it is inlined
// into; there a variable "in $r0" is r0's box.
function markRegisterHomes(registers, frames) {
    for (const f of frames) {
        for (const v of f.variables) {
            if (v.location.kind !== 'register') continue;
            const reg = registers.find((r) => r.name === v.location.register);
            if (reg) reg.holds.push({ name: v.name, func: f.func, arg: v.arg, type: v.type, value: v.value });
        }
        if (!f.inlined) break;
    }
}

async function readRamWords(gdb, program, frames, sp, previous) {
    const ram = program.memory.ram;
    if (!ram) return [];
    const wanted = new Map();   // address -> what it is
    const want = (address, what) => {
        if (address < ram.start || address + 4 > ram.end) return;
        if (!wanted.has(address)) wanted.set(address, what);
    };

    // Each variable's own words first: a word beside one variable may be the
    // next one's.
    for (const g of program.globals) {
        for (let a = g.address & ~3; a < g.address + g.size; a += 4) want(a, { region: 'global', label: g.name, detail: `${g.type}, ${g.declared}`, global: g });
    }
    for (const g of program.globals) {
        const first = (g.address & ~3) - 4 * WORDS_AROUND_GLOBALS;
        const last = ((g.address + g.size + 3) & ~3) + 4 * WORDS_AROUND_GLOBALS;
        for (let a = first; a < last; a += 4) want(a, sectionWord(program, a));
    }

    if (sp !== undefined && frames.length > 0) {
        const owners = frameRanges(frames, sp);
        const top = owners.length > 0 ? owners[owners.length - 1].high : sp;
        const low = Math.max((sp & ~3) - 4 * FREE_WORDS_BELOW_SP, top - 4 * MAX_STACK_WORDS);
        for (let a = low; a < top; a += 4) {
            if (a < sp) { want(a, { region: 'free', label: 'free', detail: 'below sp' }); continue; }
            const owner = owners.find((o) => a >= o.low && a < o.high);
            want(a, owner ? stackWord(owner.frame, a) : { region: 'stack', label: '', detail: '' });
        }
    }

    const addresses = [...wanted.keys()].sort((a, b) => a - b);
    const values = await readWords(gdb, program.memory, addresses);
    const before = new Map((previous?.words || []).map((w) => [w.address, w]));
    const words = [];
    for (const address of addresses) {
        const what = wanted.get(address);
        const value = values.get(address);
        if (value === undefined) continue;
        const old = before.get(address);
        const word = {
            address, value, region: what.region, label: what.label, detail: what.detail, frame: what.frame ?? null,
            sp: address === sp, old: old && old.value !== value ? old.value : null,
        };
        if (what.global && what.global.size <= 4) word.shown = await globalValue(gdb, what.global.expression);
        if (what.global && word.old !== null) word.oldShown = old.shown ?? null;
        if (what.returnAddress) word.detail = await returnAddressWords(gdb, value);
        words.push(word);
    }
    return words;
}

// Each frame's part of the stack: from the inner frame's CFA (or sp) up to
// its own CFA.  Inlined frames own nothing: they live in their caller's.
function frameRanges(frames, sp) {
    const ranges = [];
    let low = sp;
    for (const f of frames) {
        if (f.cfa === null || f.inlined) continue;
        if (f.cfa > low) ranges.push({ frame: f, low, high: f.cfa });
        low = Math.max(low, f.cfa);
    }
    return ranges;
}

function stackWord(frame, address) {
    const slot = frame.slots.find((s) => s.address === address);
    const variable = frame.variables.find((v) => v.location.kind === 'memory' && v.location.address === address);
    if (variable) {
        return { region: 'stack', frame: frame.level, label: variable.name, detail: `${variable.arg ? 'parameter' : 'local'} of ${frame.func}` };
    }
    if (exceptionFrame(frame)) return exceptionWord(frame, slot, address);
    if (slot && slot.register === 'lr') {
        return { region: 'stack', frame: frame.level, label: 'saved lr: return address', detail: '', returnAddress: true };
    }
    if (slot) return { region: 'stack', frame: frame.level, label: `saved ${slot.register}`, detail: `the caller's ${slot.register}, kept to give back` };
    return { region: 'stack', frame: frame.level, label: '', detail: `in ${frame.func}'s frame` };
}

// gdb's frame for the registers the core stacked on taking an exception.
const exceptionFrame = (frame) => frame.func === '<signal handler called>';

// A word of the frame the core stacks on exception entry: r0-r3, r12 and lr
// as gdb lists them, then the return address and xPSR in the two words
// after lr's (the architecture's order).
function exceptionWord(frame, slot, address) {
    const word = (label, detail, more = {}) => ({ region: 'stack', frame: frame.level, label, detail, ...more });
    if (slot) return word(`stacked ${slot.register}`, `the interrupted code's ${slot.register}, stacked on exception entry`);
    const lr = frame.slots.find((s) => s.register === 'lr');
    if (lr && address === lr.address + 4) return word('stacked pc: return address', '', { returnAddress: true });
    if (lr && address === lr.address + 8) return word('stacked xpsr', "the interrupted code's flags, stacked on exception entry");
    return word('', 'stacked on exception entry');
}

// A RAM word beside a variable, that no variable the debug information names
// owns: what its section is for, in words.
const SECTION_WORDS = {
    '.bss': ['zero-initialised data', 'section .bss: cleared to 0 at start-up; no variable the debug information names'],
    '.data': ['initialised data', 'section .data: copied from flash at start-up; no variable the debug information names'],
};

function sectionWord(program, address) {
    const s = program.memory.sections.find((x) => address >= x.start && address < x.end);
    if (!s) return { region: 'ram', label: 'gap', detail: 'between sections: nothing kept here' };
    const [label, detail] = SECTION_WORDS[s.name] ?? [`section ${s.name}`, 'no variable the debug information names'];
    return { region: 'ram', label, detail };
}

async function globalValue(gdb, expression) {
    try {
        return (await gdb.command(`-data-evaluate-expression ${quote(expression)}`)).results.value;
    } catch {
        return null;
    }
}

// Where a saved lr sends the processor back to, in words of the program.
async function returnAddressWords(gdb, value) {
    // Bit 0 of a Thumb return address only says "Thumb".
    const target = (value & ~1) >>> 0;
    const hexTarget = `0x${target.toString(16)}`;
    const sym = parseSymbolInfo(await gdb.console(`info symbol ${hexTarget}`));
    if (!sym) return `0x${value.toString(16)}: no code there, nothing to return to`;
    return `back to ${hexTarget}, ${sym.symbol}${sym.offset ? ` + ${sym.offset}` : ''}`;
}

// The arrows: a reference or pointer variable's box to the box of what it
// holds the address of, when both are on the page.
function findPointers(frames, words) {
    const pointers = [];
    const shown = new Set(words.map((w) => w.address));
    frames.forEach((f, index) => {
        const live = frames.slice(0, index).every((g) => g.inlined);
        for (const v of f.variables) {
            if (v.holds === null || !shown.has(v.holds)) continue;
            let from = null;
            if (v.location.kind === 'register' && live) from = { register: v.location.register };
            else if (v.location.kind === 'memory' && shown.has(v.location.address)) from = { address: v.location.address };
            if (from) pointers.push({ from, to: v.holds, name: v.name, func: f.func });
        }
    });
    return pointers;
}

function publicFrame(f) {
    return {
        level: f.level, func: f.func, line: f.line, pc: f.pc, cfa: f.cfa, inlined: f.inlined,
        variables: f.variables.map((v) => ({ name: v.name, arg: v.arg, type: v.type, value: v.value, location: v.location, holds: v.holds })),
    };
}

module.exports = { takeSnapshot, sectionWord };
