'use strict';
// Reads of the board's memory for the view, and only of the image's RAM and
// flash: a peripheral register read through the simulator's model can change
// the peripheral (a read of RXDATA takes a byte), so a stack pointer gone wild
// must not turn into one.
const WORD = 4;

function inImage(memory, address, length) {
    return [memory.ram, memory.flash].some((r) => r && address >= r.start && address + length <= r.end);
}

// Word-aligned addresses in, a map of address -> 32-bit value out.  Each run
// of consecutive words is one MI read.
async function readWords(gdb, memory, addresses) {
    const values = new Map();
    const sorted = [...new Set(addresses)].sort((a, b) => a - b);
    for (const a of sorted) {
        if (!Number.isInteger(a) || a % WORD !== 0 || !inImage(memory, a, WORD)) {
            throw new RangeError(`0x${a.toString(16)} is not a word of the image's RAM or flash`);
        }
    }
    let i = 0;
    while (i < sorted.length) {
        let j = i + 1;
        while (j < sorted.length && sorted[j] === sorted[j - 1] + WORD && inImage(memory, sorted[i], (j - i + 1) * WORD)) j++;
        const start = sorted[i];
        const r = await gdb.command(`-data-read-memory-bytes 0x${start.toString(16)} ${(j - i) * WORD}`);
        for (const block of r.results.memory || []) {
            const begin = Number.parseInt(block.begin, 16);
            const bytes = Buffer.from(block.contents, 'hex');
            for (let off = 0; off + WORD <= bytes.length; off += WORD) values.set(begin + off, bytes.readUInt32LE(off));
        }
        i = j;
    }
    return values;
}

module.exports = { readWords, inImage };
