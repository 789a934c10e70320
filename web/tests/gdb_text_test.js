'use strict';
// gdb's console words for frames, locations and sections, as gdb 13 prints
// them.
const test = require('node:test');
const assert = require('node:assert/strict');
const t = require('../server/gdb_text');

test('info frame: where the frame is and the slots its prologue saved', () => {
    const pushed = 'Stack level 0, frame at 0x20002000:\n pc = 0x2ce in function (main.cpp:23); saved pc = 0x312\n'
        + ' called by frame at 0x20002008\n source language c++.\n Arglist at 0x20001ff8, args: value=@0x20001000: 42\n'
        + ' Locals at 0x20001ff8, Previous frame\'s sp is 0x20002000\n Saved registers:\n  r4 at 0x20001ff8, lr at 0x20001ffc\n';
    assert.deepEqual(t.parseFrameInfo(pushed), {
        cfa: 0x20002000, pc: 0x2ce, savedPc: 0x312, inlined: false,
        slots: [{ register: 'r4', address: 0x20001ff8 }, { register: 'lr', address: 0x20001ffc }],
    });
    const inlined = 'Stack level 0, frame at 0x20002008:\n pc = 0x33c in efr32::Reg<unsigned long>::write (registers.hpp:19);'
        + ' saved pc = 0xffffffff\n inlined into frame 1\n source language c++.\n';
    assert.equal(t.parseFrameInfo(inlined).inlined, true);
    assert.deepEqual(t.parseFrameInfo(inlined).slots, []);
    assert.equal(t.parseFrameInfo('No stack.'), null);
});

test('info address: the place at this pc', () => {
    const list = 'Symbol "value" is multi-location:\n  Base address 0x2c8  Range 0x2c8-0x2d2: a variable in $r0\n'
        + '  Range 0x2d2-0x2e8: a complex DWARF expression:\n     0: DW_OP_entry_value\n       2: DW_OP_reg0 [$r0]\n'
        + '     3: DW_OP_stack_value\n\n.\n';
    const cases = [
        [list, 0x2c8, { kind: 'register', register: 'r0' }],
        [list, 0x2d1, { kind: 'register', register: 'r0' }],
        [list, 0x2d2, { kind: 'unknown', words: 'a complex DWARF expression' }],   // the store is done: no longer r0
        [list, 0x300, { kind: 'none', when: 'after', words: 'no location any more' }],
        // A local that gets its place later: not yet there, and between two places.
        [list, 0x2c6, { kind: 'none', when: 'before', words: 'no location yet' }],
        ['Symbol "sum" is multi-location:\n  Base address 0x14c  Range 0x14c-0x14e: the constant 0\n'
            + '  Range 0x14e-0x15c: a variable in $r4\n  Range 0x160-0x16c: a variable in $r4\n.\n', 0x15c,
        { kind: 'none', when: 'between', words: 'no location here' }],
        ['Symbol "n" is static storage at address 0x20001000.\n', 0, { kind: 'memory', address: 0x20001000 }],
        ['Symbol "sum" is a variable in $r4.\n', 0, { kind: 'register', register: 'r4' }],
        ['Symbol "x" is optimized out.\n', 0, { kind: 'none', words: 'optimized out' }],
        ['Symbol "value" is the constant 2.\n', 0, { kind: 'unknown', words: 'the constant 2' }],
    ];
    for (const [text, pc, want] of cases) assert.deepEqual(t.parseAddressInfo(text, pc), want, `${text} @${pc}`);
});

test('the address a reference or pointer holds', () => {
    const cases = [
        ['int32_t &', '@0x20001000: 42', 0x20001000],
        ['const char *', '0x390 <prompt4> "   Within function: n = "', 0x390],
        ['int *', '(int *) 0x20001000 <n>', 0x20001000],
        ['int32_t', '42', null],
        ['int32_t &', '<optimized out>', null],
        ['int *', '<optimized out>', null],
        [null, null, null],
    ];
    for (const [type, value, want] of cases) assert.equal(t.heldAddress(type, value), want, `${type} ${value}`);
});

test('sections: what is allocated, and whether it is written', () => {
    const text = "Exec file: `demo.elf', file type elf32-littlearm.\n"
        + ' [0]      0x0000->0x010c at 0x00001000: RESET ALLOC LOAD READONLY DATA HAS_CONTENTS\n'
        + ' [3]      0x20000000->0x20001000 at 0x00002000: HEAP ALLOC\n'
        + ' [6]      0x0000->0x002e at 0x000013f8: .ARM.attributes READONLY HAS_CONTENTS\n';
    assert.deepEqual(t.parseSections(text), [
        { name: 'RESET', start: 0, end: 0x10c, writable: false },
        { name: 'HEAP', start: 0x20000000, end: 0x20001000, writable: true },
    ]);
});

test('the compilation units: where each was compiled, and its own source file', () => {
    const unit = (name, dir, symtabs) => `  { ((struct compunit_symtab *) 0x55e65c655a10)\n    debugformat DWARF 5\n`
        + `    producer GNU C++20 12.2.1 20221205 -mcpu=cortex-m4 -g -Os\n    name ${name}\n    dirname ${dir}\n`
        + `    blockvector ((struct blockvector *) 0x55cc97267a60)\n    user ((struct compunit_symtab *) (null))\n`
        + symtabs.map((s) => `\t{ symtab ${s} ((struct symtab *) 0x55e65c655a90)\n\t  fullname (null)\n`
            + '\t  linetable ((struct linetable *) 0x0)\n\t}\n').join('') + '  }\n';
    const text = '{ objfile /tmp/own/own.elf ((struct objfile *) 0x55cc9720a7a0)\n'
        + unit('startup.cpp', '/tmp/own', ['/repo/sim/tests/images/startup.cpp', '/usr/include/newlib/c++/12.2.1/cstdint'])
        // compiled by a relative name: its file is relative to the unit's directory
        + unit('ticks.cpp', '/tmp/own', ['ticks.cpp', '/repo/sim/tests/images/../../../firmware/registers.hpp'])
        + unit('src/main.cpp', '/tmp/own', ['src/main.cpp']) + '}\n';
    assert.deepEqual(t.parseCompileUnits(text), [
        { dir: '/tmp/own', primary: '/repo/sim/tests/images/startup.cpp' },
        { dir: '/tmp/own', primary: '/tmp/own/ticks.cpp' },
        { dir: '/tmp/own', primary: '/tmp/own/src/main.cpp' },
    ]);
    assert.deepEqual(t.parseCompileUnits('No symtabs.\n'), []);
});

test("the compiler's own include directories", () => {
    const text = 'ignoring nonexistent directory "/usr/lib/gcc/arm-none-eabi/12.2.1/../../../arm-none-eabi/usr/include"\n'
        + '#include "..." search starts here:\n#include <...> search starts here:\n'
        + ' /usr/lib/gcc/arm-none-eabi/12.2.1/../../../arm-none-eabi/include/c++/12.2.1\n'
        + ' /usr/lib/gcc/arm-none-eabi/12.2.1/include\nEnd of search list.\n';
    assert.deepEqual(t.parseSearchList(text), ['/usr/lib/gcc/arm-none-eabi/12.2.1/../../../arm-none-eabi/include/c++/12.2.1',
        '/usr/lib/gcc/arm-none-eabi/12.2.1/include']);
    assert.deepEqual(t.parseSearchList('arm-none-eabi-g++: not found'), []);
});

test('info symbol', () => {
    assert.deepEqual(t.parseSymbolInfo('main + 42 in section .text\n'), { symbol: 'main', offset: 42, section: '.text' });
    assert.deepEqual(t.parseSymbolInfo('WriteChar in section .text\n'), { symbol: 'WriteChar', offset: 0, section: '.text' });
    assert.equal(t.parseSymbolInfo('No symbol matches 0xffffffff.\n'), null);
});
