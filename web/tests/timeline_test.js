'use strict';
// The simulator's `monitor timeline`, read into what the page draws.
const test = require('node:test');
const assert = require('node:assert/strict');
const { parseTimeline } = require('../server/history');

test('a recorded run: where it starts, the present, where the board is, bytes and stops', () => {
    const h = parseTimeline('timeline recording=on start=0 present=19192606 now=19000143\n' +
        'in 19001800 34\nin 19003445 0d\nout 19001788 45\nstop 19000143 breakpoint\nstop 19192606 halted\n');
    assert.deepEqual(h, {
        recording: true, start: 0, present: 19192606, now: 19000143,
        input: [{ at: 19001800, byte: 0x34 }, { at: 19003445, byte: 0x0d }],
        output: [{ at: 19001788, byte: 0x45 }],
        stops: [{ at: 19000143, why: 'breakpoint' }, { at: 19192606, why: 'halted' }],
    });
});

test('a run that is not recorded, and answers that are not a timeline', () => {
    assert.deepEqual(parseTimeline('timeline recording=off\n'), { recording: false });
    assert.deepEqual(parseTimeline(''), { recording: false });
    assert.deepEqual(parseTimeline('efr32sim: unknown monitor command "timeline"\n'), { recording: false });
});

test('lines that are not what the simulator sends are left out', () => {
    const h = parseTimeline('timeline recording=on start=0 present=10 now=5\nin x 34\nout 3 zz\nout 4 1ff\nin 5 41\nnoise\n');
    assert.deepEqual([h.input, h.output], [[{ at: 5, byte: 0x41 }], []]);
});

// The simulator's --progress-fd lines, as the server reads them.
test("the simulator's progress lines, and lines that are not", () => {
    const { parseProgress } = require('../server/board');
    const rows = [
        ['progress cycles=19000143 state=running', { cycles: 19000143, running: true }],
        ['progress cycles=0 state=stopped\r', { cycles: 0, running: false }],
        ['progress cycles=12 state=asleep', null],
        ['progress cycles=-1 state=running', null],
        ['progress cycles=99999999999999999999 state=running', null],
        ['timeline recording=on start=0 present=10 now=5', null],
        ['', null],
    ];
    for (const [line, want] of rows) assert.deepEqual(parseProgress(line), want, JSON.stringify(line));
});
