'use strict';
// The page's server on 127.0.0.1: its files over HTTP, and the session over
// a WebSocket at /ws, both for the page's own origin only.
const http = require('node:http');
const { WebSocketServer } = require('ws');
const { handleRequest, hostAllowed, originAllowed } = require('./http');
const { parseMessage, ProtocolError } = require('./protocol');

// `ready`: settles once the session has started; a page that connects
// before then is answered after it.
function listen(session, { port = 0, log = () => {}, ready = Promise.resolve() } = {}) {
    const server = http.createServer((req, res) => handleRequest(req, res, server.address().port));
    // The session's news, to every page: one listener each, however many
    // pages there are.
    const pages = new Set();
    const news = {
        state: (state) => ({ type: 'state', state }),
        terminal: (bytes) => ({ type: 'terminal', data: bytes.toString('base64') }),
        message: (text) => ({ type: 'message', text }),
        progress: (history) => ({ type: 'progress', history }),
    };
    for (const [event, make] of Object.entries(news)) {
        session.on(event, (value) => {
            const message = make(value);
            for (const send of pages) send(message);
        });
    }
    // Messages up to 1 MiB are read and, when too long, answered with an
    // error; a larger one ends that connection (the session goes on).
    const wss = new WebSocketServer({ noServer: true, maxPayload: 1 << 20 });

    server.on('upgrade', (req, socket, head) => {
        const own = server.address().port;
        const refuse = (status, why) => {
            log(`refused a WebSocket from ${req.headers.origin ?? 'no origin'}: ${why}`);
            socket.end(`HTTP/1.1 ${status}\r\nContent-Type: text/plain\r\nConnection: close\r\n\r\n${why}\n`);
        };
        if (req.url !== '/ws') return refuse('404 Not Found', 'the session is at /ws');
        if (!hostAllowed(req, own)) return refuse('421 Misdirected Request', 'this server answers to 127.0.0.1 and localhost only');
        if (!originAllowed(req, own)) return refuse('403 Forbidden', 'only the page served here may connect');
        ready.then(() => wss.handleUpgrade(req, socket, head, (ws) => attach(ws, session, pages)), () => socket.destroy());
    });

    return new Promise((resolve, reject) => {
        server.once('error', reject);
        server.listen(port, '127.0.0.1', () => resolve({
            server,
            url: `http://127.0.0.1:${server.address().port}/`,
            close: () => new Promise((done) => {
                for (const ws of wss.clients) ws.terminate();
                server.close(() => done());
                server.closeAllConnections?.();
            }),
        }));
    });
}

const CALLS = {
    run: (s) => s.run(),
    pause: (s) => s.pause(),
    next: (s) => s.next(),
    step: (s) => s.step(),
    finish: (s) => s.finish(),
    reset: (s) => s.reset(),
    breakpoint: (s, a) => s.toggleBreakpoint(a.file, a.line),
    keys: (s, a) => s.type(Buffer.from(a.data, 'utf8')),
    back: (s) => s.back(),
    backToChange: (s, a) => s.backToChange(a.address),
    goto: (s, a) => s.goTo(a.cycle),
};

function attach(ws, session, pages) {
    const send = (message) => { if (ws.readyState === ws.OPEN) ws.send(JSON.stringify(message)); };
    pages.add(send);
    ws.on('close', () => pages.delete(send));
    ws.on('error', () => {});

    send({ type: 'hello', program: session.programView(), state: session.state(), terminal: session.terminal.toString('base64') });

    ws.on('message', async (raw, isBinary) => {
        let message;
        try {
            message = parseMessage(raw, isBinary);
        } catch (e) {
            if (!(e instanceof ProtocolError)) throw e;
            send({ type: 'error', id: e.id, error: e.message });
            return;
        }
        try {
            await CALLS[message.op](session, message.args);
            send({ type: 'reply', id: message.id, ok: true });
        } catch (e) {
            send({ type: 'reply', id: message.id, ok: false, error: e.message });
        }
    });
}

module.exports = { listen };
