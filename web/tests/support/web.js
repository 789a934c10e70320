'use strict';
// `make web` as the tests start it: web/server/main.js on a free port, with
// the board and gdb it spawns.  The simulator and image come from the
// command line (CTest passes the build's), or from EFR32SIM and FIRMWARE_ELF.
const { spawn } = require('node:child_process');
const path = require('node:path');
const { which } = require('./which');

function buildPaths() {
    const [sim, elf] = process.argv.slice(2).filter((a) => !a.startsWith('--'));
    const root = path.resolve(__dirname, '..', '..', '..');
    return {
        sim: sim || process.env.EFR32SIM || path.join(root, 'build/sim/efr32sim'),
        elf: elf || process.env.FIRMWARE_ELF || path.join(root, 'build/firmware/demo.elf'),
    };
}

// The tools these tests need, each with the package that brings it.
function requireTool(program, why) {
    if (!which(program)) throw new Error(`${program} not found on PATH: ${why} (scripts/setup.sh installs it)`);
}

// Resolves with { url, port, output(), stop() } once the page's address is
// printed; `args` go to main.js after the ones every test needs, and `elf`
// is another image than the build's.
function startWeb({ timeoutMs = 30000, args = [], elf: image } = {}) {
    requireTool('gdb-multiarch', 'the Debian package gdb-multiarch');
    const { sim, elf: built } = buildPaths();
    const elf = image ?? built;
    // Its standard input is ours: if this test dies, even by SIGKILL, the
    // server sees the pipe close and takes the board and gdb with it.
    const child = spawn(process.execPath, [path.join(__dirname, '..', '..', 'server', 'main.js'), '--elf', elf, '--sim', sim,
        '--end-with-stdin', ...args], { stdio: ['pipe', 'pipe', 'pipe'] });
    let out = '';
    let err = '';
    child.stderr.on('data', (d) => { err += d; });
    const exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve(code ?? signal)));
    const stop = async () => {
        if (child.exitCode === null && child.signalCode === null) child.kill('SIGTERM');
        await exited;
    };
    return new Promise((resolve, reject) => {
        const timer = setTimeout(() => { stop(); reject(new Error(`no address printed in ${timeoutMs} ms:\n${out}${err}`)); }, timeoutMs);
        exited.then((code) => { clearTimeout(timer); reject(new Error(`the server ended (${code}) before it printed its address:\n${out}${err}`)); });
        child.stdout.on('data', (d) => {
            out += d;
            const m = /^web: the board's page is at (http:\/\/127\.0\.0\.1:(\d+)\/) /m.exec(out);
            if (m) {
                clearTimeout(timer);
                resolve({ url: m[1], port: Number(m[2]), pid: child.pid, output: () => out + err, stop });
            }
        });
    });
}

module.exports = { startWeb, buildPaths, requireTool };
