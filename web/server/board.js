'use strict';
// The simulated board: efr32sim with its GDB server on a port the system picks,
// the core held until gdb attaches, and USART0 on pipes (standard input and
// output), paced to the wall clock as a run at a terminal is (on pipes the
// simulator would otherwise run as fast as it can).  The simulator's own lines come on standard error; the first of
// them names the GDB server's port.  A fourth pipe (--progress-fd 3) tells the
// board's cycle while it runs, which gdb cannot ask without stopping it.
const { spawn } = require('node:child_process');
const { EventEmitter } = require('node:events');
const readline = require('node:readline');

const ANNOUNCEMENT = /^efr32sim: gdb server on 127\.0\.0\.1:(\d+)/;
const PROGRESS_FD = 3;

// "progress cycles=19000143 state=running" to { cycles, running }, or null.
function parseProgress(line) {
    const m = /^progress cycles=(\d+) state=(running|stopped)$/.exec(line.trim());
    if (!m) return null;
    const cycles = Number(m[1]);
    return Number.isSafeInteger(cycles) ? { cycles, running: m[2] === 'running' } : null;
}

class Board extends EventEmitter {
    // Events: 'output' (Buffer) the firmware's bytes on USART0; 'message'
    // (line) the simulator's own words; 'progress' ({ cycles, running }) the
    // board's cycle, while it runs and at each stop; 'exit' (code).
    // `history`: whether the simulator keeps the run's history, for going back.
    constructor(program, elf, { history = true } = {}) {
        super();
        const args = ['--gdb', '0', '--gdb-wait', '--realtime', '--progress-fd', String(PROGRESS_FD),
            ...(history ? [] : ['--history', '0']), elf];
        this.child = spawn(program, args, { stdio: ['pipe', 'pipe', 'pipe', 'pipe'] });
        this.child.stdin.on('error', () => {});  // the simulator went away; its exit says so
        this.child.stdout.on('data', (bytes) => this.emit('output', bytes));
        readline.createInterface({ input: this.child.stdio[PROGRESS_FD] }).on('line', (line) => {
            const progress = parseProgress(line);
            if (progress) this.emit('progress', progress);
        });
        this.exited = new Promise((resolve) => {
            this.child.on('exit', (code, signal) => {
                this.emit('exit', code ?? signal);
                resolve(code ?? signal);
            });
        });
        this.port = new Promise((resolve, reject) => {
            const said = [];
            this.child.on('error', (e) => reject(new Error(`cannot run ${program}: ${e.message}`)));
            this.exited.then((code) => reject(new Error(`efr32sim ended (${code}) before its gdb server was up:\n${said.join('\n')}`)));
            readline.createInterface({ input: this.child.stderr }).on('line', (line) => {
                const m = ANNOUNCEMENT.exec(line);
                if (m) resolve(Number(m[1]));
                else said.push(line);
                this.emit('message', line);
            });
        });
        this.port.catch(() => {});
    }

    // Bytes for USART0's receiver, as a terminal sends them.
    type(bytes) {
        if (this.child.stdin.writable) this.child.stdin.write(bytes);
    }

    close() {
        if (this.child.exitCode === null && this.child.signalCode === null) this.child.kill('SIGTERM');
    }
}

module.exports = { Board, parseProgress };
