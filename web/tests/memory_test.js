'use strict';
// The view's memory reads: batched by runs of words, and never outside the
// image's RAM and flash, whatever address is asked for.
const test = require('node:test');
const assert = require('node:assert/strict');
const { readWords } = require('../server/memory');

const memory = { ram: { start: 0x20000000, end: 0x20002008 }, flash: { start: 0, end: 0x3f8 } };

// A gdb that answers -data-read-memory-bytes with bytes equal to the low
// byte of their address, and records what it was asked.
function fakeGdb() {
    const asked = [];
    return {
        asked,
        command: async (text) => {
            asked.push(text);
            const [, at, length] = /^-data-read-memory-bytes 0x([0-9a-f]+) (\d+)$/.exec(text);
            const begin = Number.parseInt(at, 16);
            const bytes = Buffer.alloc(Number(length), 0).map((_, i) => (begin + i) & 0xff);
            return { results: { memory: [{ begin: `0x${at}`, contents: bytes.toString('hex') }] } };
        },
    };
}

test('consecutive words are one read; the values are little-endian words', async () => {
    const gdb = fakeGdb();
    const values = await readWords(gdb, memory, [0x20001ffc, 0x20001000, 0x20002004, 0x20002000, 0x20001ff8]);
    assert.deepEqual(gdb.asked, ['-data-read-memory-bytes 0x20001000 4', '-data-read-memory-bytes 0x20001ff8 16']);
    assert.equal(values.get(0x20001ffc), 0xfffefdfc);
    assert.equal(values.get(0x20001000), 0x03020100);
});

test('no read leaves the image: peripherals, unmapped space, the last partial word, misaligned', async () => {
    for (const address of [0x40010000, 0x40010040, 0xe000ed00, 0x20002008, 0x20002006, 0x1fffffff, 0x3f8, 0x20001001, -4, 2 ** 32, NaN]) {
        const gdb = fakeGdb();
        await assert.rejects(readWords(gdb, memory, [0x20001000, address]), RangeError, String(address));
        assert.deepEqual(gdb.asked, [], `nothing was read for 0x${address.toString(16)}`);
    }
});

// A RAM word beside a variable that no variable owns, in words: what its
// section is for, never the section's name alone.
test('the words beside the variables', () => {
    const { sectionWord } = require('../server/snapshot');
    const program = { memory: { sections: [
        { name: '.data', start: 0x20000000, end: 0x20000008, writable: true },
        { name: '.bss', start: 0x20000008, end: 0x20000010, writable: true },
        { name: 'HEAP', start: 0x20000010, end: 0x20000020, writable: true },
    ] } };
    const cases = [
        [0x20000004, 'initialised data', /^section \.data: copied from flash at start-up; no variable/],
        [0x2000000c, 'zero-initialised data', /^section \.bss: cleared to 0 at start-up; no variable/],
        [0x20000010, 'section HEAP', /^no variable the debug information names$/],
        [0x20000020, 'gap', /^between sections: nothing kept here$/],
    ];
    for (const [address, label, detail] of cases) {
        const w = sectionWord(program, address);
        assert.equal(w.label, label, address.toString(16));
        assert.match(w.detail, detail, address.toString(16));
    }
});
