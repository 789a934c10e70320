'use strict';
// Debian's Chromium, headless, driven by puppeteer-core (which brings no
// browser of its own).  CHROMIUM names another binary.
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { which } = require('./which');

function findChromium() {
    if (process.env.CHROMIUM) return process.env.CHROMIUM;
    const found = which('chromium') || which('chromium-browser');
    if (!found) throw new Error('chromium not found on PATH: the Debian package chromium (scripts/setup.sh installs it), or set CHROMIUM');
    return found;
}

async function launch() {
    let puppeteer;
    try {
        puppeteer = require('puppeteer-core');
    } catch {
        throw new Error('puppeteer-core not installed: scripts/setup.sh runs npm ci in web/');
    }
    const userDataDir = fs.mkdtempSync(path.join(os.tmpdir(), 'efr32-web-chromium-'));
    const args = ['--headless', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
        '--disable-component-update', '--disable-sync', `--user-data-dir=${userDataDir}`];
    // Chromium's sandbox cannot run as root; a user keeps it.
    if (process.getuid?.() === 0) args.push('--no-sandbox');
    const browser = await puppeteer.launch({ executablePath: findChromium(), headless: true, args, pipe: true });
    const close = async () => {
        await browser.close().catch(() => {});
        fs.rmSync(userDataDir, { recursive: true, force: true });
    };
    // A tab at the tests' size, in which an error the page throws fails the test.
    const newPage = async () => {
        const page = await browser.newPage();
        await page.setViewport({ width: 1600, height: 1000 });
        page.on('pageerror', (e) => { throw new Error(`the page failed: ${e.message}`); });
        return page;
    };
    return { browser, close, newPage };
}

module.exports = { launch, findChromium };
