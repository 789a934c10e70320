'use strict';
// The firmware's end, in words: the simulator says why the core cannot go on
// (`efr32sim: halted in an endless loop at 0x00000326 (main+62)`), through
// gdb while it is attached.  Its line is kept whole, after a sentence a
// person reads at a glance.
const KINDS = [
    { pattern: /^halted in an endless loop\b/, kind: 'halted', words: 'The firmware has finished: it loops for ever, its normal end.' },
    { pattern: /^waiting for input\b.*input has ended/, kind: 'waiting', words: 'The firmware waits for input that will not come.' },
    { pattern: /^waiting for input\b/, kind: 'waiting', words: 'The firmware waits for input at the terminal.' },
    { pattern: /^stuck\b/, kind: 'stuck', words: 'The firmware is stuck: it polls a register that will never change.' },
    { pattern: /^asleep, and nothing can wake it\b/, kind: 'asleep', words: 'The core sleeps (WFI or WFE), and no interrupt can wake it.' },
    { pattern: /^(?:in Default_Handler|in the \w+ handler|locked up)\b/, kind: 'faulted', words: 'The firmware has faulted.' },
    { pattern: /^--max-cycles \d+ reached\b/, kind: 'limit', words: 'The run has reached its cycle limit.' },
];

function endState(lines) {
    for (const line of lines) {
        const text = line.replace(/^efr32sim: /, '').trim();
        if (text === line.trim()) continue;   // not the simulator's
        const k = KINDS.find((x) => x.pattern.test(text));
        if (k) return { kind: k.kind, words: k.words, text };
    }
    return null;
}

module.exports = { endState };
