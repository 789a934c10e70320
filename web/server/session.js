'use strict';
// One debugging session: the simulated board and gdb attached to it, and the
// fixed set of operations the page may ask for.  Operations run one at a time;
// every stop brings a fresh snapshot, sent to every page as 'state'.
const { EventEmitter } = require('node:events');
const { Board } = require('./board');
const { Gdb } = require('./gdb');
const { quote } = require('./mi');
const { learnProgram } = require('./program');
const { takeSnapshot } = require('./snapshot');
const { readEnd } = require('./end_state');
const { readTimeline } = require('./history');

const TERMINAL_HISTORY = 64 * 1024;
// Why a run started with --history 0 cannot go back: the server's refusal,
// and the page's words for it, which it is sent.
const NOT_RECORDED = 'this run is not recorded (the simulator was started with --history 0): it cannot go back';
// The simulator's advice, after a move of the board, to flush gdb's registers:
// for a person at gdb, as the server flushes them itself.
const FLUSH_ADVICE = /after "maintenance flush register-cache"/;

class UserError extends Error {}

class Session extends EventEmitter {
    // Events: 'state' (state), 'terminal' (Buffer), 'message' (line),
    // 'progress' (history): the timeline of a run under way, its cycle moved on.
    constructor({ sim, gdb, elf, sourceRoot, history = true, log = () => {} }) {
        super();
        this.options = { sim, gdb, elf, sourceRoot, history };
        this.log = log;
        this.status = 'starting';   // starting, stopped, running, ended
        this.stop = null;           // why it stopped, in words
        this.end = null;            // the firmware's end state, while it lasts
        this.snapshot = null;
        this.breakpoints = [];      // { number, file, line }
        this.terminal = Buffer.alloc(0);
        this.gdbWords = [];         // what gdb said of its own since the last resume
        this.chain = Promise.resolve();
        this.quiet = null;          // a stop the server asked for itself
        this.atReset = false;       // held before the first instruction
        this.history = { recording: false };  // the run's recorded history (history.js)
        this.watch = null;          // { number, label }: backToChange's watchpoint, until the stop
        this.lookedAt = new Set();  // the cycles of the pauses to set a breakpoint while it runs
    }

    async start() {
        const { sim, gdb, elf, sourceRoot, history } = this.options;
        this.board = new Board(sim, elf, { history });
        this.board.on('output', (bytes) => this._terminal(bytes));
        this.board.on('message', (line) => this._simulatorSays(line));
        this.board.on('progress', (p) => this._progress(p));
        this.board.on('exit', (code) => this._ended(`the simulator has ended (${code})`));
        const port = await this.board.port;
        this.gdb = new Gdb(gdb, elf, { log: this.log });
        this.gdb.on('exec', (record) => this._exec(record));
        this.gdb.on('console', (text) => this.gdbWords.push(text));
        this.gdb.on('target', (text) => text.split('\n').filter(Boolean).forEach((l) => this._simulatorSays(l)));
        this.gdb.on('exit', (code) => this._ended(`gdb has ended (${code})`));
        await this.gdb.command('-gdb-set mi-async on');
        // The port is the number the simulator announced, nothing else.
        await this.gdb.command(`-target-select remote 127.0.0.1:${Number(port)}`);
        this.program = await learnProgram(this.gdb, sourceRoot);
        this.status = 'stopped';
        this.stop = 'held before the first instruction';
        this.atReset = true;
        await this._enqueue(() => this._refresh());
    }

    close() {
        this.gdb?.close();
        this.board?.close();
    }

    // What a page needs once, when it connects.
    programView() {
        const p = this.program;
        return {
            files: p.files.map((f) => ({ id: f.id, name: f.name, text: f.text, codeLines: f.codeLines })),
            mainFile: p.mainFile,
            registers: p.registers.map((r) => r.name),
        };
    }

    state() {
        return {
            status: this.status, stop: this.stop, atReset: this.atReset, end: this.end, snapshot: this.snapshot,
            breakpoints: this.breakpoints.map(({ file, line, number }) => ({ file, line, number })),
            history: this.history,
            // The one answer to "can it go back?", for every way back the page offers.
            canGoBack: this.status === 'stopped' && this.options.history,
            notRecorded: this.options.history ? null : NOT_RECORDED,
        };
    }

    // ---- the operations ------------------------------------------------------

    run() { return this._stoppedThen(() => this._resume('-exec-continue')); }
    next() { return this._stoppedThen(() => this._resume('-exec-next')); }
    step() { return this._stoppedThen(() => this._resume('-exec-step')); }
    finish() { return this._stoppedThen(() => this._resume('-exec-finish')); }

    pause() {
        return this._enqueue(async () => {
            if (this.status !== 'running') throw new UserError('the firmware is not running');
            await this.gdb.command('-exec-interrupt');
        });
    }

    // A warm reset, as the reset pin does: RAM keeps its contents, the core
    // starts again from the vector table, and gdb forgets the registers it had.
    reset() {
        return this._enqueue(async () => {
            this._live();
            if (this.status === 'running') await this._quietStop();
            const said = await this._moveBoard('reset');
            for (const line of said.split('\n')) if (line !== '' && !FLUSH_ADVICE.test(line)) this._simulatorSays(line);
            this.end = null;
            this.stop = 'reset: held before the first instruction';
            this.atReset = true;
            this.status = 'stopped';
            await this._refresh();
        });
    }

    // Sets a breakpoint on a line with code, or clears the one there.  A
    // running firmware is paused for it and goes on.
    toggleBreakpoint(fileId, line) {
        return this._enqueue(async () => {
            this._live();
            const file = this.program.files[fileId];
            if (!file) throw new UserError(`no source file ${fileId}`);
            if (!file.codeLines.includes(line)) throw new UserError(`${file.name}:${line} has no code to stop at`);
            const resumeAfter = this.status === 'running' && await this._quietStop();
            if (resumeAfter) await this._lookWhilePaused();
            const existing = this.breakpoints.find((b) => b.file === fileId && b.line === line);
            if (existing) {
                await this.gdb.command(`-break-delete ${existing.number}`);
                this.breakpoints = this.breakpoints.filter((b) => b !== existing);
            } else {
                const r = await this.gdb.command(`-break-insert --source ${quote(file.fullname)} --line ${line}`);
                this.breakpoints.push({ number: Number(r.results.bkpt.number), file: fileId, line });
            }
            if (resumeAfter) await this._resume('-exec-continue');
            else this.emit('state', this.state());
        });
    }

    // ---- going back in time --------------------------------------------------
    // The simulator keeps the run's history; gdb goes back in it.

    // The line before, run backwards (gdb: reverse-next).
    back() {
        return this._stoppedThen(async () => {
            this._recorded();
            await this._resume('-exec-next --reverse');
        });
    }

    // Back to where the RAM word at `address` last changed: a watchpoint on
    // it, gdb's reverse-continue, and the watchpoint gone again at the stop,
    // whatever stopped it (a breakpoint on the way, a pause, the start of the
    // history).
    backToChange(address) {
        return this._stoppedThen(async () => {
            this._recorded();
            const word = this.snapshot?.words.find((w) => w.address === address);
            if (!word) throw new UserError(`no word at 0x${address.toString(16)} is shown to go back to`);
            const r = await this.gdb.command(`-break-watch ${quote(`*(unsigned int *) 0x${address.toString(16)}`)}`);
            this.watch = { number: Number(r.results.wpt.number), label: word.label };
            await this._resume('-exec-continue --reverse');
        });
    }

    // The board as it was at `cycle` (a click on the timeline).
    goTo(cycle) {
        return this._stoppedThen(async () => {
            this._recorded();
            await this._moveBoard(`goto ${Number(cycle)}`);
            this.atReset = false;
            this.end = null;
            // Where the history could put the board (an instruction's boundary,
            // or the present for a later cycle), not always the cycle asked for.
            await this._look();
            this.stop = `at cycle ${this.history.now} of the recorded history`;
            this.emit('state', this.state());
        });
    }

    _recorded() {
        if (!this.options.history) throw new UserError(NOT_RECORDED);
    }

    // The terminal's keystrokes, as bytes for USART0's receiver.
    type(bytes) {
        this._live();
        this.board.type(bytes);
    }

    // ---- inside --------------------------------------------------------------

    _enqueue(job) {
        const run = this.chain.then(job);
        this.chain = run.catch(() => {});
        return run;
    }

    _stoppedThen(job) {
        return this._enqueue(async () => {
            this._live();
            if (this.status === 'running') throw new UserError('the firmware is running: pause it first');
            await job();
        });
    }

    _live() {
        if (this.status === 'ended' || this.status === 'starting') throw new UserError(`the board is not there (${this.stop})`);
    }

    async _resume(command) {
        this.atReset = false;
        this.gdbWords = [];
        this.end = null;
        await this.gdb.command(command);
    }

    // Interrupts the running firmware for the server's own business.  True
    // when it was this interrupt that stopped it (so it should go on after);
    // false when the firmware stopped by itself meanwhile, a stop the page
    // will hear of.
    _quietStop() {
        return new Promise((resolve, reject) => {
            this.quiet = resolve;
            this.gdb.command('-exec-interrupt').catch((e) => { this.quiet = null; reject(e); });
        });
    }

    _exec(record) {
        if (this.status === 'starting' || this.status === 'ended') return;  // the connect's stop is start()'s own
        if (record.class === 'running') {
            // gdb says it twice for one resume (^running, *running).
            if (this.status === 'running') return;
            this.status = 'running';
            this.stop = null;
            this.emit('state', this.state());
            return;
        }
        if (record.class !== 'stopped') return;
        this.status = 'stopped';
        const ours = this.quiet && record.results.reason === 'signal-received' && record.results['signal-name'] === 'SIGINT';
        if (this.quiet) {
            const resolve = this.quiet;
            this.quiet = null;
            resolve(ours);
            if (ours) return;
        }
        const watch = this.watch;
        this.watch = null;
        this.end = null;
        this.stop = stopWords(record.results, watch, this.gdbWords.join(''));
        if (watch) {
            this._enqueue(() => this.gdb.command(`-break-delete ${watch.number}`))
                .catch((e) => this.log(`after the stop: ${e.message}`));
        }
        this._enqueue(async () => {
            await this._readEnd(record.results.frame);
            await this._refresh();
        }).catch((e) => this.log(`after the stop: ${e.message}`));
    }

    // Whether the stop is the firmware's end, as the simulator tells it
    // (`monitor end`): gdb hears an end as a SIGTRAP like any other stop.
    // At an end the status says only where the firmware stands.
    async _readEnd(frame) {
        if (this.status !== 'stopped') return;
        try {
            this.end = await readEnd(this.gdb);
        } catch (e) {
            this.log(`the end of the run, not read: ${e.message}`);
            return;
        }
        if (this.end) this.stop = stopWords({ frame });
    }

    // While a run goes on, the simulator tells its cycle on a pipe of its own
    // (gdb can ask the board nothing while it runs, and a pause to ask would
    // be a stop in the run): the timeline's present moves on with it, and
    // the rest of it is read at the next stop.
    _progress({ cycles, running }) {
        if (!running || this.status !== 'running' || !this.history.recording) return;
        if (cycles <= this.history.now) return;
        this.history = { ...this.history, now: cycles, present: Math.max(this.history.present, cycles) };
        this.emit('progress', this.history);
    }

    // The timeline, read while the server has paused a run to set a
    // breakpoint; that pause is not one of the run's stops.
    async _lookWhilePaused() {
        this.history = await readTimeline(this.gdb);
        if (!this.history.recording) return;
        this.lookedAt.add(this.history.now);
        this.history.stops = this.history.stops.filter((s) => !this.lookedAt.has(s.at));
    }

    // A monitor command that moves the board behind gdb's back (reset, goto),
    // then gdb's caches flushed, as nothing in the protocol makes gdb read the
    // board again: its memory cache first (the stack it unwinds callers from:
    // without this a caller's line is the one from before the move), then its
    // registers and frames.  Resolves with the simulator's text.
    async _moveBoard(command) {
        const said = await this.gdb.monitor(command);
        await this.gdb.console('maintenance flush dcache');
        await this.gdb.console('maintenance flush register-cache');
        return said;
    }

    async _refresh() {
        if (this.status !== 'stopped') return;
        await this._look();
        this.emit('state', this.state());
    }

    // The board as it stands: a fresh snapshot and the timeline.
    async _look() {
        this.snapshot = await takeSnapshot(this.gdb, this.program, this.snapshot);
        this.history = await readTimeline(this.gdb);
        if (this.history.recording) this.history.stops = this.history.stops.filter((s) => !this.lookedAt.has(s.at));
    }

    _terminal(bytes) {
        this.terminal = Buffer.concat([this.terminal, bytes]);
        if (this.terminal.length > TERMINAL_HISTORY) this.terminal = this.terminal.subarray(this.terminal.length - TERMINAL_HISTORY);
        this.emit('terminal', bytes);
    }

    _simulatorSays(line) {
        this.emit('message', line);
    }

    _ended(why) {
        if (this.status === 'ended') return;
        this.status = 'ended';
        this.stop = why;
        this.log(why);
        this.close();
        this.emit('state', this.state());
    }
}

// "function, line 23"
function place(frame) {
    const f = frame || {};
    return `${f.func || '??'}${f.line ? `, line ${f.line}` : ''}`;
}

// ", in function, line 23"
const where = (frame) => `, in ${place(frame)}`;

// Whether a stop is backToChange's own watchpoint triggering: the change it
// went back for, rather than a breakpoint or a pause on the way.
function foundChange(r, watch) {
    return watch !== null && r.reason === 'watchpoint-trigger' && Number(r.wpt?.number) === watch.number;
}

// gdb's line when a move back reaches the start of the history: it comes on
// its own, with a stop that has no reason.
const NO_HISTORY = /^.*No more reverse-execution history.*$/m;

// A stop in words: `r` gdb's stop record, `watch` backToChange's watchpoint
// (or null), `said` what gdb printed of its own since the resume.
function stopWords(r, watch = null, said = '') {
    const at = place(r.frame);
    const noHistory = NO_HISTORY.exec(said)?.[0].trim();
    if (foundChange(r, watch)) return `back to the last change of ${watch.label}${where(r.frame)}`;
    if (r.reason === 'no-history' || noHistory) {
        const gdbSays = noHistory ? ` (gdb: ${noHistory})` : '';
        if (watch) return `${watch.label} has not changed since the start of the recorded history: back at its start${where(r.frame)}${gdbSays}`;
        return `at the start of the recorded history${where(r.frame)}: nothing further back${gdbSays}`;
    }
    switch (r.reason) {
        case 'breakpoint-hit': return `at breakpoint ${r.bkptno}${where(r.frame)}`;
        case 'end-stepping-range': return `stepped to ${at}`;
        case 'function-finished': return `returned to ${at}`;
        case 'watchpoint-trigger': return `the watched memory changed${where(r.frame)}`;
        case 'signal-received': return r['signal-name'] === 'SIGINT' ? `paused in ${at}` : `${r['signal-name']} in ${at}`;
        case 'exited':
        case 'exited-normally':
        case 'exited-signalled': return 'the board has gone';
        default: return `in ${at}`;
    }
}

module.exports = { Session, UserError };
