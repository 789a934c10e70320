'use strict';
// What the page knows of the program, learnt once from the ELF's debug
// information through gdb: the image's memory, the source files and the lines
// that have code, the global variables in RAM, and the core's registers.
const fs = require('node:fs');
const path = require('node:path');
const { parseSections, addressValue } = require('./gdb_text');
const { quote } = require('./mi');

const MAX_SOURCE_BYTES = 1 << 20;
// A name gdb may be handed back in a command: C++ identifiers and scopes only.
const PLAIN_NAME = /^[A-Za-z_]\w*(?:::[A-Za-z_]\w*)*$/;
// gdb's d0-d15 are the FPU's s registers in pairs, a second view of the same
// bits: the page shows the s ones.
const DOUBLE_VIEW = /^d\d+$/;

async function learnProgram(gdb, sourceRoot) {
    const sections = parseSections(await gdb.console('maint info sections ALLOC'));
    const memory = {
        sections,
        ram: hull(sections.filter((s) => s.writable)),
        flash: hull(sections.filter((s) => !s.writable)),
    };
    const files = await sourceFiles(gdb, sourceRoot);
    const globals = await ramGlobals(gdb, memory.ram);
    const names = (await gdb.command('-data-list-register-names')).results['register-names'];
    const registers = names.map((name, number) => ({ name, number })).filter((r) => r.name !== '' && !DOUBLE_VIEW.test(r.name));
    return { memory, files, globals, registers, mainFile: await mainFile(gdb, files) };
}

// The file that defines main, where a reader starts: the core is held at
// reset in the start-up code, and its first instruction is an inlined
// register write, neither of which is what the page is for.  null when main
// has no file among the page's.
async function mainFile(gdb, files) {
    const r = await gdb.command(`-symbol-info-functions --name ${quote('^main$')}`);
    for (const entry of r.results.symbols?.debug || []) {
        const file = files.find((f) => f.fullname === entry.fullname);
        if (file) return file.id;
    }
    return null;
}

// The span from the first to the last section of a kind: the image's RAM
// (or flash) as the linker laid it out, inside the board's.
function hull(list) {
    if (list.length === 0) return null;
    return { start: Math.min(...list.map((s) => s.start)), end: Math.max(...list.map((s) => s.end)) };
}

// The project's own sources that have code: library headers and anything
// outside sourceRoot are left out, so the page never shows a file it was not
// meant to.
async function sourceFiles(gdb, sourceRoot) {
    const root = fs.realpathSync(sourceRoot);
    const listed = (await gdb.command('-file-list-exec-source-files')).results.files;
    const seen = new Set();
    const files = [];
    for (const f of listed) {
        const full = f.fullname;
        if (typeof full !== 'string' || seen.has(full)) continue;
        seen.add(full);
        let real;
        try {
            real = fs.realpathSync(full);
        } catch {
            continue;
        }
        if (!real.startsWith(root + path.sep)) continue;
        const stat = fs.statSync(real);
        if (!stat.isFile() || stat.size > MAX_SOURCE_BYTES) continue;
        const lines = await codeLines(gdb, full);
        if (lines.length === 0) continue;
        files.push({
            id: files.length,
            fullname: full,
            name: path.relative(root, real),
            text: fs.readFileSync(real, 'utf8').replace(/\r\n/g, '\n').replace(/\n$/, '').split('\n'),
            codeLines: lines,
        });
    }
    files.sort((a, b) => a.name.localeCompare(b.name));
    files.forEach((f, i) => { f.id = i; });
    return files;
}

async function codeLines(gdb, fullname) {
    const r = await gdb.command(`-symbol-list-lines ${quote(fullname)}`);
    const lines = new Set();
    for (const entry of r.results.lines || []) {
        const line = Number(entry.line);
        if (line > 0) lines.add(line);
    }
    return [...lines].sort((a, b) => a - b);
}

// Global variables whose storage is in the image's RAM, with their address,
// size and type, declared where.
async function ramGlobals(gdb, ram) {
    if (!ram) return [];
    const r = await gdb.command('-symbol-info-variables');
    const globals = [];
    for (const file of r.results.symbols?.debug || []) {
        for (const s of file.symbols || []) {
            if (!PLAIN_NAME.test(s.name)) continue;
            let address, size;
            try {
                address = addressValue((await gdb.command(`-data-evaluate-expression &${s.name}`)).results.value);
                size = Number((await gdb.command(`-data-evaluate-expression sizeof(${s.name})`)).results.value);
            } catch {
                continue;  // no storage of its own (a constant folded away)
            }
            if (address === null || !(address >= ram.start && address + size <= ram.end)) continue;
            if (globals.some((g) => g.address === address)) continue;
            globals.push({
                name: s.name, type: s.type, size, address,
                declared: `${path.basename(file.fullname || file.filename)}:${s.line}`,
            });
        }
    }
    return globals.sort((a, b) => a.address - b.address);
}

module.exports = { learnProgram, PLAIN_NAME };
