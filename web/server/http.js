'use strict';
// The page's own files, and nothing else: each URL path the page uses is
// named here with the one file it serves.  A request path is looked up as it
// came, never decoded or joined to a directory, so no spelling of "..", encoded
// or not, can reach another file.
const fs = require('node:fs');
const path = require('node:path');

const WEB = path.resolve(__dirname, '..');
const MODULES = path.join(WEB, 'node_modules');

const TYPES = { '.html': 'text/html; charset=utf-8', '.js': 'text/javascript; charset=utf-8',
    '.mjs': 'text/javascript; charset=utf-8', '.css': 'text/css; charset=utf-8' };

const ASSETS = {
    '/': 'public/index.html',
    '/style.css': 'public/style.css',
    '/app.js': 'public/app.js',
    '/view/connection.js': 'public/view/connection.js',
    '/view/terminal.js': 'public/view/terminal.js',
    '/view/source.js': 'public/view/source.js',
    '/view/memory.js': 'public/view/memory.js',
    '/view/registers.js': 'public/view/registers.js',
    '/view/arrows.js': 'public/view/arrows.js',
    '/view/controls.js': 'public/view/controls.js',
    '/view/format.js': 'public/view/format.js',
    '/view/timeline.js': 'public/view/timeline.js',
    '/vendor/xterm.mjs': path.join(MODULES, '@xterm/xterm/lib/xterm.mjs'),
    '/vendor/xterm.css': path.join(MODULES, '@xterm/xterm/css/xterm.css'),
};

function assetFile(urlPath) {
    if (!Object.hasOwn(ASSETS, urlPath)) return null;
    return path.resolve(WEB, ASSETS[urlPath]);
}

// The names this server answers to: loopback on its own port.  Anything else
// in Host is another site's name pointed at 127.0.0.1 (DNS rebinding).
function ownOrigins(port) {
    return [`127.0.0.1:${port}`, `localhost:${port}`];
}

function hostAllowed(req, port) {
    return ownOrigins(port).includes(String(req.headers.host || '').toLowerCase());
}

function originAllowed(req, port) {
    const origin = req.headers.origin;
    return typeof origin === 'string' && ownOrigins(port).map((h) => `http://${h}`).includes(origin.toLowerCase());
}

function securityHeaders(port) {
    const ws = ownOrigins(port).map((h) => `ws://${h}`).join(' ');
    return {
        // xterm.js sets styles of its own; scripts and connections stay our own.
        'Content-Security-Policy': `default-src 'none'; script-src 'self'; style-src 'self' 'unsafe-inline'; `
            + `img-src 'self' data:; font-src 'self'; connect-src ${ws}; base-uri 'none'; form-action 'none'; frame-ancestors 'none'`,
        'X-Content-Type-Options': 'nosniff',
        'Referrer-Policy': 'no-referrer',
        'Cache-Control': 'no-store',
    };
}

function refuse(res, status, text, port) {
    res.writeHead(status, { ...securityHeaders(port), 'Content-Type': 'text/plain; charset=utf-8' });
    res.end(`${text}\n`);
}

function handleRequest(req, res, port) {
    if (!hostAllowed(req, port)) return refuse(res, 421, 'this server answers to 127.0.0.1 and localhost only', port);
    if (req.headers.origin !== undefined && !originAllowed(req, port)) return refuse(res, 403, 'another site may not use this page', port);
    if (req.method !== 'GET' && req.method !== 'HEAD') return refuse(res, 405, 'only GET and HEAD', port);
    const urlPath = String(req.url).split('?')[0];
    const file = assetFile(urlPath);
    if (!file) return refuse(res, 404, 'not one of the page\'s files', port);
    fs.readFile(file, (err, data) => {
        if (err) return refuse(res, 500, `cannot read ${urlPath} (is "npm ci" done? scripts/setup.sh does it)`, port);
        res.writeHead(200, { ...securityHeaders(port), 'Content-Type': TYPES[path.extname(file)] || 'application/octet-stream',
            'Content-Length': data.length });
        res.end(req.method === 'HEAD' ? undefined : data);
    });
}

module.exports = { handleRequest, hostAllowed, originAllowed, assetFile, ASSETS };
