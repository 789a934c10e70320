'use strict';
// gdb-multiarch on its machine interface: one command at a time, each answered
// by its own result record; what the target does meanwhile comes as events.
//
// Commands are built only by this server's own code from fixed templates;
// nothing typed on the page is ever part of one.
const { spawn } = require('node:child_process');
const { EventEmitter } = require('node:events');
const readline = require('node:readline');
const { parseLine, quote } = require('./mi');

class GdbError extends Error {}

class Gdb extends EventEmitter {
    // Events: 'exec' (record) for *running / *stopped, 'target' (text) for the
    // target's own output (the simulator's words), 'console' (text) for what
    // gdb prints with no command of ours waiting (its words about a stop, such
    // as "No more reverse-execution history."), 'exit' (code).
    constructor(program, elf, { log = () => {} } = {}) {
        super();
        this.log = log;
        this.token = 0;
        this.pending = null;      // { token, resolve, reject, console: [] }
        this.queue = [];
        this.closed = false;
        this.child = spawn(program, ['--interpreter=mi3', '-nx', '-q', elf], {
            stdio: ['pipe', 'pipe', 'pipe'],
        });
        this.child.on('error', (e) => this._fail(new GdbError(`cannot run ${program}: ${e.message}`)));
        this.child.on('exit', (code, signal) => {
            this._fail(new GdbError('gdb has ended'));
            this.emit('exit', code ?? signal);
        });
        this.child.stdin.on('error', () => {});
        this.child.stderr.setEncoding('utf8');
        this.child.stderr.on('data', (t) => this.log(`gdb: ${t.trimEnd()}`));
        readline.createInterface({ input: this.child.stdout }).on('line', (line) => this._line(line));
    }

    // Runs one MI command; resolves with { class, results, console } where
    // console is the text gdb printed for it, or rejects with gdb's message.
    command(text, { keepTarget = false } = {}) {
        if (this.closed) return Promise.reject(new GdbError('gdb has ended'));
        return new Promise((resolve, reject) => {
            this.queue.push({ text, resolve, reject, keepTarget });
            this._next();
        });
    }

    // A gdb command-line command through MI, for what MI has no command of
    // its own (info frame, info address, monitor ...).  `line` is one of this
    // server's fixed commands with validated arguments.
    async console(line) {
        const r = await this.command(`-interpreter-exec console ${quote(line)}`);
        return r.console.join('');
    }

    // A monitor command whose answer, the target's own text, is for the
    // server to read rather than the simulator's words to pass on.
    // `command` is one of this server's fixed monitor commands.
    async monitor(command) {
        const r = await this.command(`-interpreter-exec console ${quote(`monitor ${command}`)}`, { keepTarget: true });
        return r.target.join('');
    }

    close() {
        if (this.closed) return;
        this.closed = true;
        try { this.child.stdin.end('-gdb-exit\n'); } catch { /* already gone */ }
        const child = this.child;
        setTimeout(() => { if (child.exitCode === null && child.signalCode === null) child.kill('SIGKILL'); }, 1000).unref();
    }

    _next() {
        if (this.pending || this.queue.length === 0) return;
        const { text, resolve, reject, keepTarget } = this.queue.shift();
        this.pending = { token: ++this.token, resolve, reject, console: [], log: [], target: [], keepTarget };
        if (process.env.WEB_TRACE_MI) this.log(`mi> ${this.pending.token}${text}`);
        this.child.stdin.write(`${this.pending.token}${text}\n`);
    }

    _line(line) {
        if (process.env.WEB_TRACE_MI) this.log(`mi< ${line}`);
        if (line.trim() === '') return;
        let record;
        try {
            record = parseLine(line);
        } catch (e) {
            this.log(`gdb said something unreadable: ${e.message}`);
            return;
        }
        switch (record.kind) {
            case 'stream':
                if (record.stream === 'target' && this.pending?.keepTarget) this.pending.target.push(record.text);
                else if (record.stream === 'target') this.emit('target', record.text);
                else if (this.pending) this.pending[record.stream === 'console' ? 'console' : 'log'].push(record.text);
                else if (record.stream === 'console') this.emit('console', record.text);
                break;
            case 'result':
                if (this.pending && record.token === this.pending.token) {
                    const p = this.pending;
                    this.pending = null;
                    // Running from here on, in the order gdb said it; its
                    // *running record may come after this promise is taken.
                    if (record.class === 'running') this.emit('exec', { kind: 'exec', class: 'running', results: {} });
                    if (record.class === 'error') p.reject(new GdbError(record.results.msg || p.log.join('').trim()));
                    else p.resolve({ class: record.class, results: record.results, console: p.console, target: p.target });
                    this._next();
                }
                break;
            case 'exec':
                this.emit('exec', record);
                break;
            default:
                break;
        }
    }

    _fail(error) {
        this.closed = true;
        const all = (this.pending ? [this.pending] : []).concat(this.queue);
        this.pending = null;
        this.queue = [];
        for (const p of all) p.reject(error);
    }
}

module.exports = { Gdb, GdbError };
