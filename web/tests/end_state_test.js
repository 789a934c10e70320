'use strict';
// The firmware's end as the page shows it, read from the simulator's
// `monitor end` and never from its sentences: the sentences are for people
// and may be worded otherwise tomorrow.
const test = require('node:test');
const assert = require('node:assert/strict');
const { endState, parseEndFields } = require('../server/end_state');
const { Session } = require('../server/session');

// `monitor end`'s answer for an end with this sentence.
function answer(end, message, extra = {}) {
    const lines = { end, ...extra, pc: '0x00000326', where: 'main+62', cycles: '19192601', message };
    return Object.entries(lines).map(([k, v]) => `${k}=${v}\n`).join('');
}

const WORDS = {
    halted: 'The firmware has finished: it loops for ever, its normal end.',
    waitingEnded: 'The firmware waits for input that will not come.',
    waitingOpen: 'The firmware waits for input at the terminal.',
    stuck: 'The firmware is stuck: it polls a register that will never change.',
    asleep: 'The core sleeps (WFI or WFE), and no interrupt can wake it.',
    faulted: 'The firmware has faulted.',
    limit: 'The run has reached its cycle limit.',
};

test('each end the board reaches, its kind and words, and the simulator\'s sentence whole', () => {
    const cases = [
        ['halted', {}, 'halted in an endless loop at 0x00000326 (main+62)', 'halted', WORDS.halted],
        ['waiting-for-input', { input: 'ended' }, 'waiting for input at 0x0000015e (ReadChar+6), and the input has ended', 'waiting', WORDS.waitingEnded],
        ['waiting-for-input', { input: 'open' }, 'waiting for input at 0x0000015e (ReadChar+6)', 'waiting', WORDS.waitingOpen],
        ['stuck', {}, 'stuck at 0x00000366 (Reset_Handler+42): waiting for CMU STATUS bit 9 (LFXORDY)', 'stuck', WORDS.stuck],
        ['faulted', {}, 'in Default_Handler at 0x00000338 (Default_Handler) after a bus fault at 0x00200000', 'faulted', WORDS.faulted],
        ['faulted', {}, 'locked up: a fault in the fault handler', 'faulted', WORDS.faulted],
        ['faulted', {}, 'in the HardFault handler at 0x00000152 (report_fault+70) after a usage fault at 0x00000190', 'faulted', WORDS.faulted],
        ['asleep', {}, 'asleep, and nothing can wake it, at 0x00000144 (main+40) after a WFI: no interrupt is enabled', 'asleep', WORDS.asleep],
        ['cycle-limit', {}, '--max-cycles 1000 reached at 0x0000036c (Reset_Handler+48) after 1003 cycles', 'limit', WORDS.limit],
    ];
    for (const [end, extra, message, kind, words] of cases) {
        const state = endState(answer(end, message, extra));
        assert.deepEqual(state, { kind, words, text: message }, message);
    }
});

// The same ends with sentences worded otherwise, some of them another
// end's old sentence: the page goes by the name alone.
test('the end is told by its name, whatever its sentence says', () => {
    const cases = [
        ['halted', {}, 'the dialogue is over', 'halted', WORDS.halted],
        ['stuck', {}, 'halted in an endless loop at 0x00000326 (main+62)', 'stuck', WORDS.stuck],
        ['waiting-for-input', { input: 'ended' }, 'nothing more to read', 'waiting', WORDS.waitingEnded],
        ['waiting-for-input', { input: 'open' }, 'waiting for input at 0x0000015e, and the input has ended', 'waiting', WORDS.waitingOpen],
        ['asleep', {}, 'stuck at 0x00000366', 'asleep', WORDS.asleep],
        ['faulted', {}, 'kaputt', 'faulted', WORDS.faulted],
        ['cycle-limit', {}, 'the budget is spent', 'limit', WORDS.limit],
    ];
    for (const [end, extra, message, kind, words] of cases) {
        assert.deepEqual(endState(answer(end, message, extra)), { kind, words, text: message }, `${end}: ${message}`);
    }
    // A name the page does not know yet is still an end, in the simulator's words.
    assert.deepEqual(endState(answer('melted', 'the chip has melted')), { kind: 'other', words: 'The firmware cannot go on.', text: 'the chip has melted' });
});

test('no end, and answers that are not monitor end\'s', () => {
    assert.equal(endState('end=none\n'), null);
    assert.equal(endState(''), null);
    assert.equal(endState('efr32sim: unknown monitor command "end" (try: monitor help)\n'), null);
    // The sentences themselves are no end: only end= is.
    assert.equal(endState('efr32sim: halted in an endless loop at 0x00000326 (main+62)\n'), null);
    assert.equal(endState('message=halted in an endless loop at 0x00000326 (main+62)\n'), null);
    assert.equal(endState('efr32sim: warm reset (RAM kept); the core is held at Reset_Handler'), null);
    assert.deepEqual(parseEndFields('end=halted\nmessage=a=b, c\r\nnot a field\nend=stuck\n'), { end: 'halted', message: 'a=b, c' },
        'a value may hold "="; the first of a key counts');
});

// A session at a stop, with gdb and the simulator played by the test: the
// simulator's lines on the way say one thing, `monitor end` another, and
// the state the page gets is monitor end's.
function sessionAtStop(monitorAnswer) {
    const session = new Session({ sim: 'efr32sim', gdb: 'gdb-multiarch', elf: 'demo.elf', sourceRoot: '.' });
    const asked = [];
    session.gdb = {
        monitor: async (command) => {
            asked.push(command);
            return command === 'end' ? monitorAnswer : '';
        },
        command: async () => ({ class: 'done', results: {}, console: [], target: [] }),
    };
    session._look = async () => {};   // the snapshot and the timeline are others' tests
    session.status = 'running';
    return { session, asked };
}

async function stateAfterStop(session, results, said) {
    const state = new Promise((resolve) => session.once('state', resolve));
    for (const line of said) session._simulatorSays(line);
    session._exec({ kind: 'exec', class: 'stopped', results });
    return state;
}

test('the session takes the end from monitor end, not from what the simulator said', async () => {
    const trap = { reason: 'signal-received', 'signal-name': 'SIGTRAP', frame: { func: 'main', line: '45' } };
    {
        const { session, asked } = sessionAtStop(answer('stuck', 'polled for ever'));
        const state = await stateAfterStop(session, trap, ['efr32sim: halted in an endless loop at 0x00000326 (main+62)']);
        assert.deepEqual(asked, ['end']);
        assert.deepEqual(state.end, { kind: 'stuck', words: WORDS.stuck, text: 'polled for ever' });
        assert.equal(state.stop, 'in main, line 45', 'at an end the status says where the firmware stands');
    }
    {
        const { session } = sessionAtStop('end=none\n');
        const hit = { reason: 'breakpoint-hit', bkptno: '1', frame: { func: 'function', line: '22' } };
        const state = await stateAfterStop(session, hit, ['efr32sim: halted in an endless loop at 0x00000326 (main+62)']);
        assert.equal(state.end, null, 'the simulator\'s sentence alone is no end');
        assert.equal(state.stop, 'at breakpoint 1, in function, line 22');
    }
    {
        // A simulator without monitor end: no end shown, the stop as gdb tells it.
        const { session } = sessionAtStop('efr32sim: unknown monitor command "end" (try: monitor help)\n');
        const state = await stateAfterStop(session, trap, []);
        assert.equal(state.end, null);
        assert.equal(state.stop, 'SIGTRAP in main, line 45');
    }
});
