'use strict';
// The `make web` command: the simulated board, gdb attached to it, and the
// page that shows them, on 127.0.0.1.
//   node web/server/main.js --elf IMAGE.elf --sim EFR32SIM [--gdb GDB] [--port N] [--source-root DIR]
const fs = require('node:fs');
const path = require('node:path');

const USAGE = `usage: node web/server/main.js --elf IMAGE.elf --sim EFR32SIM [options]
  --gdb PROGRAM       the debugger (gdb-multiarch)
  --port N            the page's port on 127.0.0.1 (0, the default: a free one)
  --source-root DIR   show the image's sources under DIR only, named from there (by
                      default: the deepest directory that holds every source file
                      the debug information compiled, and where it was compiled)
  --end-with-stdin    end when standard input closes (for a program that starts
                      this one: however it ends, the board and gdb end too)
  --no-history        the simulator keeps no history of the run: the page
                      cannot step back
WEB_TRACE_MI=1 in the environment logs every MI line to and from gdb.
`;

function parseArgs(argv) {
    const o = { gdb: 'gdb-multiarch', port: 0, sourceRoot: null, endWithStdin: false, history: true };
    for (let i = 0; i < argv.length; i++) {
        const a = argv[i];
        const value = () => {
            if (i + 1 >= argv.length) usage(`${a} needs a value`);
            return argv[++i];
        };
        if (a === '--elf') o.elf = path.resolve(value());
        else if (a === '--sim') o.sim = path.resolve(value());
        else if (a === '--gdb') o.gdb = value();
        else if (a === '--source-root') o.sourceRoot = path.resolve(value());
        else if (a === '--end-with-stdin') o.endWithStdin = true;
        else if (a === '--no-history') o.history = false;
        else if (a === '--port') {
            o.port = Number(value());
            if (!Number.isInteger(o.port) || o.port < 0 || o.port > 65535) usage('--port needs a TCP port (0-65535)');
        } else if (a === '-h' || a === '--help') {
            process.stdout.write(USAGE);
            process.exit(0);
        } else usage(`unknown argument ${a}`);
    }
    if (!o.elf || !o.sim) usage('--elf and --sim are needed');
    if (o.sourceRoot !== null && !fs.statSync(o.sourceRoot, { throwIfNoEntry: false })?.isDirectory()) {
        usage(`--source-root ${o.sourceRoot}: no such directory`);
    }
    return o;
}

function usage(why) {
    process.stderr.write(`web: ${why}\n${USAGE}`);
    process.exit(2);
}

function say(line) {
    process.stderr.write(`web: ${line}\n`);
}

async function main() {
    const options = parseArgs(process.argv.slice(2));
    let Session, listen;
    try {
        ({ Session } = require('./session'));
        ({ listen } = require('./server'));
    } catch (e) {
        if (e.code !== 'MODULE_NOT_FOUND') throw e;
        say(`${e.message.split('\n')[0]}: the page's packages are not installed (scripts/setup.sh runs npm ci in web/)`);
        process.exit(1);
    }
    const session = new Session({ ...options, log: say });
    // The page's port first: taken, it is the one thing to say, before the
    // board and gdb start.
    const start = deferred();
    let url;
    try {
        ({ url } = await listen(session, { port: options.port, log: say, ready: start.promise }));
    } catch (e) {
        say(cannotListen(options.port, e));
        process.exit(1);
    }
    const end = (code) => { session.close(); process.exit(code); };
    process.on('SIGINT', () => end(0));
    process.on('SIGTERM', () => end(0));
    if (options.endWithStdin) {
        process.stdin.on('end', () => end(0));
        process.stdin.on('error', () => end(0));
        process.stdin.resume();
    }
    session.on('message', (line) => say(line));
    try {
        await session.start();
        start.resolve();
    } catch (e) {
        say(`the board did not start: ${e.message}`);
        if (e.code === 'ENOENT' || /cannot run/.test(e.message)) say('scripts/setup.sh installs what is missing');
        end(1);
    }
    // The line to look for: the page's address.
    process.stdout.write(`web: the board's page is at ${url} (loopback only; Ctrl-C ends)\n`);
}

function deferred() {
    const d = {};
    d.promise = new Promise((resolve, reject) => { d.resolve = resolve; d.reject = reject; });
    d.promise.catch(() => {});
    return d;
}

// Why the page's port cannot be had, in one line.
function cannotListen(port, e) {
    const choose = 'choose another (WEBPORT=N make web, or --port N), or 0 for a free one';
    if (e.code === 'EADDRINUSE') return `port ${port} on 127.0.0.1 is taken by another program: ${choose}`;
    if (e.code === 'EACCES') return `port ${port} on 127.0.0.1 needs privileges this user does not have: ${choose}`;
    return `cannot listen on 127.0.0.1:${port}: ${e.message}`;
}

main().catch((e) => {
    say(e.stack || String(e));
    process.exit(1);
});
