'use strict';
// The firmware's end, in words: the simulator says why the core cannot go on
// (`efr32sim: halted in an endless loop at 0x00000326 (main+62)`), through
// gdb while it is attached.  Its line is kept whole, under a title a person
// reads at a glance.
const KINDS = [
    { pattern: /^halted in an endless loop\b/, kind: 'halted', title: 'finished: the firmware loops for ever (its normal end)' },
    { pattern: /^waiting for input\b.*input has ended/, kind: 'waiting', title: 'waiting for input that will not come' },
    { pattern: /^waiting for input\b/, kind: 'waiting', title: 'waiting for input at the terminal' },
    { pattern: /^stuck\b/, kind: 'stuck', title: 'stuck: polling a register that will never change' },
    { pattern: /^(?:in Default_Handler|locked up)\b/, kind: 'faulted', title: 'faulted' },
    { pattern: /^--max-cycles reached\b/, kind: 'limit', title: 'stopped at the cycle limit' },
];

function endState(lines) {
    for (const line of lines) {
        const text = line.replace(/^efr32sim: /, '').trim();
        if (text === line.trim()) continue;   // not the simulator's
        const k = KINDS.find((x) => x.pattern.test(text));
        if (k) return { kind: k.kind, title: k.title, text };
    }
    return null;
}

module.exports = { endState };
