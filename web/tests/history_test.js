'use strict';
// The page's moves through the recorded history, over its WebSocket: what a
// move back says where there is nothing to go back to, the timeline of a run
// under way, the frames after a click on the timeline, a click at cycle 0,
// and the way back to a change leaving nothing behind.
const test = require('node:test');
const assert = require('node:assert/strict');
const { startWeb } = require('./support/web');
const { connect } = require('./support/socket');

let web, session;
test.before(async () => {
    web = await startWeb();
    session = await connect(web.port);
});
test.after(async () => {
    session?.ws.close();
    await web?.stop();
});

let nextId = 1;
async function ask(op, args = {}) {
    const id = nextId++;
    session.drain();
    session.ws.send(JSON.stringify({ id, op, ...args }));
    const reply = await session.next((m) => m.type === 'reply' && m.id === id, 60000);
    assert.equal(reply.ok, true, `${op}: ${reply.error}`);
}

// The state of the next stop whose words match.
const stopSaying = (words) => session.next((m) => m.type === 'state' && m.state.status === 'stopped' && words.test(m.state.stop), 60000)
    .then((m) => m.state);

const frames = (state) => state.snapshot.frames.map((f) => `${f.func}:${f.line}`);
let finished = null;   // the history once the dialogue has finished
const nAddress = () => session.hello.state.snapshot.words.find((w) => w.label === 'n').address;

test('at the start of the history, a step back and a way back to a change say what gdb says', async () => {
    assert.equal(session.hello.state.history.now, 0, 'the board is held before its first instruction');
    await ask('back');
    let state = await stopSaying(/./);
    assert.match(state.stop, /^at the start of the recorded history, in .*: nothing further back \(gdb: No more reverse-execution history\.\)$/);
    await ask('backToChange', { address: nAddress() });
    state = await stopSaying(/./);
    assert.match(state.stop, /^n has not changed since the start of the recorded history: back at its start, in .* \(gdb: No more reverse-execution history\.\)$/);
});

// The board waits for the LFXO for a second of the chip's time, paced to
// the wall clock: the timeline's cycle moves on during it, told by the
// simulator on a pipe of its own.  Nothing pauses the run to follow it: a
// pause and the resume after it would each bring a state, and leave a stop
// in the history.
test("the timeline follows a run under way without stopping it, and the server's own pauses are not stops", async () => {
    await ask('run');
    assert.equal((await session.next((x) => x.type === 'state', 10000)).state.status, 'running');
    const started = Date.now();
    const moving = [];
    // Longer than a second: long enough for a look once a second to show.
    while (moving.length < 3 || Date.now() - started < 1500) {
        const wait = moving.length >= 3 ? Math.max(1, 1500 - (Date.now() - started)) : 10000;
        const m = await session.next((x) => x.type === 'state' || x.type === 'progress', wait).catch(() => null);
        if (m === null) break;   // the board waits for input, and stands still
        assert.equal(m.type, 'progress', `nothing stops or resumes the run while it is followed: ${JSON.stringify(m.state?.stop)}`);
        assert.ok(m.history.now > (moving[moving.length - 1] ?? 0), `the cycle moves on: ${[...moving, m.history.now]}`);
        assert.equal(m.history.present, m.history.now, 'a run at the present moves the present on');
        moving.push(m.history.now);
    }
    assert.ok(moving.length >= 3 && Date.now() - started > 1000, `the cycle moves while it runs: ${moving}`);
    // A breakpoint set and cleared while it runs pauses it too, for a moment.
    const main = session.hello.program.files.find((f) => f.name === 'firmware/main.cpp');
    for (let i = 0; i < 2; i++) await ask('breakpoint', { file: main.id, line: main.codeLines[main.codeLines.length - 1] });
    await ask('keys', { data: '42\r' });
    const state = await stopSaying(/^in main/);
    finished = state.history;
    assert.deepEqual(state.history.stops.map((s) => s.why), ['input wanted', 'halted'].slice(-state.history.stops.length),
        "the stops are the run's own, not the pauses to look at it or to set a breakpoint");
    assert.ok(moving.every((c) => c <= state.history.stops[0].at), `the cycles told while it ran came before it waited: ${moving}`);
    assert.ok(state.end && state.end.kind === 'halted', 'the dialogue has finished');
});

// What the firmware sent, with the cycle each byte left: the cycle of the
// middle of `text`, which was being written at the time.
function middleOf(history, text) {
    const sent = history.output.map((e) => String.fromCharCode(e.byte)).join('');
    const at = sent.indexOf(text);
    assert.ok(at >= 0, `"${text}" was sent: ${JSON.stringify(sent)}`);
    return history.output[at + Math.floor(text.length / 2)].at;
}

// gdb unwinds a caller from the stack: unless its memory cache is flushed
// with the registers, the caller's line is the one from before the move.
test('after a click on the timeline, the frames are where the board was then', async () => {
    assert.ok(finished, 'the run before has finished the dialogue');
    const history = finished;

    const places = [
        ['After  calling function', ['WriteChar', 'WriteString', 'main:40']],
        ['Before calling function', ['WriteChar', 'WriteString', 'main:36']],
        ['   Within function', ['WriteChar', 'WriteString', 'function:24', 'main:39']],
        ['Enter a number', ['WriteChar', 'WriteString', 'main:34']],
        ['After  calling function', ['WriteChar', 'WriteString', 'main:40']],
    ];
    for (const [text, want] of places) {
        await ask('goto', { cycle: middleOf(history, text) });
        const state = await stopSaying(/at cycle/);
        const got = frames(state).map((f, i, all) => (i < all.length - want.length ? null : f)).filter(Boolean);
        const names = got.map((f, i) => (want[i].includes(':') ? f : f.split(':')[0]));
        assert.deepEqual(names, want, `while "${text}" went out: ${frames(state).join(' < ')}`);
    }
});

test('a click at cycle 0 puts the board before its first instruction', async () => {
    await ask('goto', { cycle: 0 });
    const state = await stopSaying(/at cycle/);
    assert.equal(state.stop, 'at cycle 0 of the recorded history');
    assert.equal(state.history.now, 0);
    assert.deepEqual(frames(state).slice(-1), ['Reset_Handler:75']);
});

// Back to where n last changed, then on: the run goes to the end, as the
// watchpoint it went back with is gone; the second time too.
test('back to the last change leaves no watchpoint behind', async () => {
    await ask('run');
    await stopSaying(/^in main/);
    for (let round = 1; round <= 2; round++) {
        await ask('backToChange', { address: nAddress() });
        const back = await stopSaying(/./);
        assert.match(back.stop, /^back to the last change of n, in function, line 23$/, `round ${round}`);
        await ask('run');
        const on = await stopSaying(/./);
        assert.match(on.stop, /^in main, line 45$/, `round ${round}: on to the end, not stopped by a watchpoint left over`);
    }
});
