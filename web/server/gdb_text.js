'use strict';
// gdb's words for what MI has no record of: sections, a frame's saved
// registers, a variable's location.  Each parser takes the text gdb printed
// and returns plain data, or null where gdb said something else.

const path = require('node:path').posix;

const hex = (s) => Number.parseInt(s, 16);

// `maint info sections ALLOC`:
//   [3]      0x20000000->0x20001000 at 0x00002000: HEAP ALLOC
function parseSections(text) {
    const sections = [];
    for (const line of text.split('\n')) {
        const m = /^\s*\[\d+\]\s+0x([0-9a-f]+)->0x([0-9a-f]+) at 0x[0-9a-f]+: (\S+)((?: [A-Z_]+)*)\s*$/i.exec(line);
        if (!m) continue;
        const flags = m[4].trim().split(/\s+/);
        if (!flags.includes('ALLOC')) continue;
        sections.push({ name: m[3], start: hex(m[1]), end: hex(m[2]), writable: !flags.includes('READONLY') });
    }
    return sections;
}

// `info frame`: where the frame is (its CFA, "frame at"), the pc it returns
// to, and the stack slots its prologue saved registers in.
function parseFrameInfo(text) {
    const at = /^Stack level \d+, frame at 0x([0-9a-f]+):/m.exec(text);
    if (!at) return null;
    const pc = /\bpc = 0x([0-9a-f]+)/.exec(text);
    const saved = /\bsaved pc = 0x([0-9a-f]+)/.exec(text);
    const slots = [];
    const list = /Saved registers:\s*([\s\S]*)$/.exec(text);
    if (list) {
        for (const m of list[1].matchAll(/(\w+) at 0x([0-9a-f]+)/g)) slots.push({ register: m[1], address: hex(m[2]) });
    }
    return {
        cfa: hex(at[1]),
        pc: pc ? hex(pc[1]) : null,
        savedPc: saved ? hex(saved[1]) : null,
        inlined: /\binlined into frame\b/.test(text),
        slots,
    };
}

// `info address NAME`, at the frame's pc: a register, a fixed address, or no
// location at all.  A location list is read for the range that holds pc.
//   Symbol "n" is static storage at address 0x20001000.
//   Symbol "value" is multi-location:
//     Base address 0x2c8  Range 0x2c8-0x2d2: a variable in $r0
//     Range 0x2d2-0x2e8: a complex DWARF expression: ...
function parseAddressInfo(text, pc) {
    if (/is multi-location:/.test(text)) {
        const ranges = [...text.matchAll(/Range 0x([0-9a-f]+)-0x([0-9a-f]+): ([^\n]*)/g)];
        const hit = ranges.find((m) => hex(m[1]) <= pc && pc < hex(m[2]));
        if (hit) return locationOf(hit[3]);
        // Outside its ranges: not yet given a place, between two, or past the last.
        if (ranges.length > 0 && ranges.every((m) => pc < hex(m[1]))) return { kind: 'none', when: 'before', words: 'no location yet' };
        if (ranges.some((m) => pc < hex(m[1]))) return { kind: 'none', when: 'between', words: 'no location here' };
        return { kind: 'none', when: 'after', words: 'no location any more' };
    }
    const m = /^Symbol "[^"]*" is (.*?)\.?\s*$/s.exec(text.trim());
    return m ? locationOf(m[1]) : { kind: 'unknown', words: text.trim() };
}

function locationOf(words) {
    let m = /\ba variable in \$(\w+)/.exec(words);
    if (m) return { kind: 'register', register: m[1] };
    m = /\bstatic storage at address 0x([0-9a-f]+)/.exec(words);
    if (m) return { kind: 'memory', address: hex(m[1]) };
    if (/optimized out/.test(words)) return { kind: 'none', words: 'optimized out' };
    return { kind: 'unknown', words: words.split('\n')[0].replace(/:$/, '') };
}

// `info symbol ADDR`:  "main + 42 in section .text", "WriteChar in section .text"
function parseSymbolInfo(text) {
    const m = /^(.+?)(?: \+ (\d+))? in section (\S+)/.exec(text.trim());
    return m ? { symbol: m[1], offset: m[2] ? Number(m[2]) : 0, section: m[3] } : null;
}

// The address a reference or pointer holds, from gdb's value of it:
//   "@0x20001000: 42" (a reference), "0x20001000 <n>" (a pointer).
function heldAddress(type, value) {
    if (typeof type !== 'string' || typeof value !== 'string') return null;
    let m;
    if (/&\s*$/.test(type) && (m = /^@0x([0-9a-f]+)/.exec(value))) return hex(m[1]);
    if (/\*\s*$/.test(type) && (m = /^(?:\([^)]*\)\s*)?0x([0-9a-f]+)/.exec(value))) return hex(m[1]);
    return null;
}

// "0x20001000 <n>" from -data-evaluate-expression &NAME.
function addressValue(value) {
    const m = /^(?:\([^)]*\)\s*)?0x([0-9a-f]+)/.exec(value);
    return m ? hex(m[1]) : null;
}

// `maintenance info symtabs`, once gdb has read every unit: each compilation
// unit's directory (where it was compiled) and its own source file, the
// first of its symtabs.
//   { ((struct compunit_symtab *) 0x55cc97266210)
//     name startup.cpp
//     dirname /work/build/test_images
//     { symtab /work/sim/tests/images/startup.cpp ((struct symtab *) 0x55cc97266290)
function parseCompileUnits(text) {
    const found = [];
    let unit = null;
    for (const line of text.split('\n')) {
        if (/^\s*\{ \(\(struct compunit_symtab \*\)/.test(line)) {
            unit = { dir: null, primary: null };
            found.push(unit);
            continue;
        }
        if (!unit) continue;
        let m = /^\s*dirname (.+?)\s*$/.exec(line);
        if (m && m[1] !== '(null)') unit.dir = m[1];
        m = /^\s*\{ symtab (.+) \(\(struct symtab \*\) 0x[0-9a-f]+\)\s*$/.exec(line);
        if (m && unit.primary === null) unit.primary = m[1];
    }
    // A unit compiled by a relative name has it relative to its directory.
    const units = [];
    for (const u of found) {
        if (u.primary === null) continue;
        const dir = u.dir ?? (path.isAbsolute(u.primary) ? path.dirname(u.primary) : null);
        if (dir === null || !path.isAbsolute(dir)) continue;
        units.push({ dir, primary: path.resolve(dir, u.primary) });
    }
    return units;
}

// The compiler's `-v` report: the directories it searches for <...>.
function parseSearchList(text) {
    const m = /#include <\.\.\.> search starts here:\n([\s\S]*?)\nEnd of search list\./.exec(text);
    return m ? m[1].split('\n').map((l) => l.trim()).filter((l) => l.startsWith('/')) : [];
}

module.exports = { parseSections, parseCompileUnits, parseSearchList, parseFrameInfo, parseAddressInfo, parseSymbolInfo, heldAddress, addressValue };
