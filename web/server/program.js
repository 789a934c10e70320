'use strict';
// What the page knows of the program, learnt once from the ELF's debug
// information through gdb: the image's memory, the source files and the lines
// that have code, the global variables in RAM, and the core's registers.
const fs = require('node:fs');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const { parseSections, parseCompileUnits, parseSearchList, addressValue } = require('./gdb_text');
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
        // An empty section says nothing of where anything is (an image
        // without constants has an empty .rodata, not marked read-only).
        ram: hull(sections.filter((s) => s.writable && s.end > s.start)),
        flash: hull(sections.filter((s) => !s.writable && s.end > s.start)),
    };
    memory.ram = withStack(memory.ram, await initialStackPointer(gdb, memory.flash));
    const { root, files } = await sourceFiles(gdb, sourceRoot);
    const globals = await ramGlobals(gdb, memory.ram);
    const names = (await gdb.command('-data-list-register-names')).results['register-names'];
    const registers = names.map((name, number) => ({ name, number })).filter((r) => r.name !== '' && !DOUBLE_VIEW.test(r.name));
    return { memory, root, files, globals, registers, mainFile: await mainFile(gdb, files) };
}

// The file that defines main, where a reader starts: the core is held at
// reset in the start-up code, and its first instruction is an inlined
// register write, neither of which is what the page is for.  null when main
// has no file among the page's.
// gdb names a C++ function with its parameters, `main()`, and a C one
// without: its regular expression asks for both and more, and the names are
// matched here.
const MAIN = /^main(?:\(\))?$/;

async function mainFile(gdb, files) {
    const r = await gdb.command(`-symbol-info-functions --name ${quote('^main')}`);
    for (const entry of r.results.symbols?.debug || []) {
        if (!(entry.symbols || []).some((s) => MAIN.test(s.name))) continue;
        const file = files.find((f) => f.fullname === entry.fullname);
        if (file) return file.id;
    }
    return null;
}

// The stack the core starts on: the vector table's first word, at the start
// of the image's flash.  An image whose linker script gives the stack no
// section of its own has it above the last one.
async function initialStackPointer(gdb, flash) {
    if (!flash) return null;
    const r = await gdb.command(`-data-read-memory-bytes 0x${flash.start.toString(16)} 4`).catch(() => null);
    const contents = r?.results.memory?.[0]?.contents;
    return typeof contents === 'string' && contents.length === 8 ? Buffer.from(contents, 'hex').readUInt32LE(0) : null;
}

// The image's RAM up to its initial stack pointer, when that is above its
// sections and in the same region of the address space (Armv7-M's 512 MB
// regions: SRAM from 0x20000000).
function withStack(ram, sp) {
    if (!ram || sp === null || sp <= ram.end || Math.floor(sp / 2 ** 29) !== Math.floor(ram.start / 2 ** 29)) return ram;
    return { start: ram.start, end: sp };
}

// The span from the first to the last section of a kind: the image's RAM
// (or flash) as the linker laid it out, inside the board's.
function hull(list) {
    if (list.length === 0) return null;
    return { start: Math.min(...list.map((s) => s.start)), end: Math.max(...list.map((s) => s.end)) };
}

// The image's own sources that have code, found from its debug information:
// every compilation unit's source file, and the headers under the image's
// source root (the deepest directory that holds every unit's source file
// and the directory it was compiled in, or --source-root).  The compiler's
// and C library's headers are left out, and with --source-root anything
// outside it.
async function sourceFiles(gdb, sourceRoot) {
    const real = (p) => { try { return fs.realpathSync(p); } catch { return null; } };
    // Every file with its lines first: once gdb has read every unit in full
    // (as the list of units below needs), it looks a header's lines up in the
    // first unit that includes it, which may have none.
    const listed = (await gdb.command('-file-list-exec-source-files')).results.files;
    const named = [];
    for (const f of listed) {
        const full = f.fullname;
        if (typeof full !== 'string' || named.some((n) => n.full === full)) continue;
        const where = real(full);
        if (where === null) continue;
        const stat = fs.statSync(where);
        if (!stat.isFile() || stat.size > MAX_SOURCE_BYTES) continue;
        const lines = await codeLines(gdb, full);
        if (lines.length > 0) named.push({ full, where, lines });
    }
    await gdb.console('maintenance expand-symtabs');
    const units = parseCompileUnits(await gdb.console('maintenance info symtabs'));
    const primaries = new Set(units.map((u) => real(u.primary)).filter(Boolean));
    const root = sourceRoot ? real(sourceRoot) ?? path.resolve(sourceRoot)
        : commonDirectory(units.flatMap((u) => [u.dir, path.dirname(u.primary)]).map(real).filter(Boolean));
    const library = toolchainDirectories().map(real).filter(Boolean);
    const files = [];
    for (const { full, where, lines } of named) {
        if (root !== null && !inside(root, where)) continue;
        if (!primaries.has(where) && (root === null || library.some((d) => inside(d, where)))) continue;
        files.push({
            id: files.length,
            fullname: full,
            name: root === null || root === path.parse(root).root ? where : path.relative(root, where),
            text: fs.readFileSync(where, 'utf8').replace(/\r\n/g, '\n').replace(/\n$/, '').split('\n'),
            codeLines: lines,
        });
    }
    files.sort((a, b) => a.name.localeCompare(b.name));
    files.forEach((f, i) => { f.id = i; });
    return { root, files };
}

const inside = (dir, file) => file.startsWith(dir.endsWith(path.sep) ? dir : dir + path.sep);

// The deepest directory that holds all of `paths` (absolute), or null for none.
function commonDirectory(paths) {
    if (paths.length === 0) return null;
    let parts = paths[0].split(path.sep);
    for (const p of paths.slice(1)) {
        const q = p.split(path.sep);
        let i = 0;
        while (i < parts.length && i < q.length && parts[i] === q[i]) i++;
        parts = parts.slice(0, i);
    }
    return parts.join(path.sep) || path.sep;
}

// Where the cross compiler keeps its own headers and the C library's, as it
// lists them (`arm-none-eabi-g++ -v`); none when it is not on PATH.
const COMPILER = 'arm-none-eabi-g++';
function toolchainDirectories() {
    const r = spawnSync(COMPILER, ['-E', '-v', '-x', 'c++', '-o', '/dev/null', '/dev/null'], { encoding: 'utf8', timeout: 10000 });
    if (r.error || r.status !== 0) return [];
    return parseSearchList(r.stderr);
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

// A global's name as gdb lists it: C++ identifiers and scopes, among them
// gdb's name for an anonymous namespace.
const ANONYMOUS = '(anonymous namespace)::';
const GLOBAL_NAME = /^(?:(?:[A-Za-z_]\w*|\(anonymous namespace\))::)*[A-Za-z_]\w*$/;
// A file name that can stand in quotes in a gdb expression.
const QUOTABLE_FILE = /^[^'"\\\n]+$/;

// Global variables whose storage is in the image's RAM, with their address,
// size and type, declared where.  One in an anonymous namespace is its
// file's own, and is asked for as that file's ('main.cpp'::'(anonymous
// namespace)::count'): another file may have one of the same name.
async function ramGlobals(gdb, ram) {
    if (!ram) return [];
    const r = await gdb.command('-symbol-info-variables');
    const globals = [];
    for (const file of r.results.symbols?.debug || []) {
        const fullname = file.fullname || file.filename;
        for (const s of file.symbols || []) {
            if (!GLOBAL_NAME.test(s.name)) continue;
            const own = s.name.includes(ANONYMOUS);
            if (own && !QUOTABLE_FILE.test(fullname)) continue;
            const expression = own ? `'${fullname}'::'${s.name}'` : s.name;
            let address, size;
            try {
                address = addressValue((await gdb.command(`-data-evaluate-expression ${quote(`&${expression}`)}`)).results.value);
                size = Number((await gdb.command(`-data-evaluate-expression ${quote(`sizeof(${expression})`)}`)).results.value);
            } catch {
                continue;  // no storage of its own (a constant folded away)
            }
            if (address === null || !(address >= ram.start && address + size <= ram.end)) continue;
            if (globals.some((g) => g.address === address)) continue;
            globals.push({
                name: s.name.replaceAll(ANONYMOUS, ''), expression, type: s.type, size, address,
                declared: `${path.basename(fullname)}:${s.line}${own ? ', that file\'s own (in an anonymous namespace)' : ''}`,
            });
        }
    }
    return globals.sort((a, b) => a.address - b.address);
}

module.exports = { learnProgram, PLAIN_NAME };
