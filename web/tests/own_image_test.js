'use strict';
// The page with a learner's own image, built outside the repository as one's
// own would be (web/tests/own_image/, with the test images' start-up and
// layout): its files found from the debug information, wherever they are,
// the file of main first, its globals and frames in plain words.
//   node web/tests/own_image_test.js [EFR32SIM] [--screenshot=FILE.png]
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const { startWeb, requireTool } = require('./support/web');
const { connect } = require('./support/socket');
const { launch } = require('./support/chromium');

const ROOT = path.resolve(__dirname, '..', '..');
const IMAGES = path.join(ROOT, 'sim/tests/images');
const screenshotArg = process.argv.find((a) => a.startsWith('--screenshot='));
const SCREENSHOT = screenshotArg ? path.resolve(screenshotArg.slice('--screenshot='.length)) : null;
const WAIT = { timeout: 30000 };

// The learner's two files in a directory of their own, built there.
function buildImage() {
    requireTool('arm-none-eabi-g++', 'the Debian package gcc-arm-none-eabi');
    const dir = fs.realpathSync(fs.mkdtempSync(path.join(os.tmpdir(), 'efr32-own-image-')));
    for (const f of ['counter.cpp', 'main_loop.cpp']) fs.copyFileSync(path.join(__dirname, 'own_image', f), path.join(dir, f));
    const flags = ['-std=c++20', '-mcpu=cortex-m4', '-mthumb', '-mfloat-abi=soft', '-Os', '-g', '-ffreestanding', '-fno-exceptions',
        '-fno-rtti', '-fno-threadsafe-statics', '-fno-use-cxa-atexit', '-ffunction-sections', '-fdata-sections', '-Wall', '-Werror',
        `-I${ROOT}`, '-nostdlib', '-nostartfiles', `-T${path.join(IMAGES, 'image.ld')}`, '-Wl,--gc-sections', '-Wl,--no-warn-rwx-segments'];
    const r = spawnSync('arm-none-eabi-g++', [...flags, 'counter.cpp', 'main_loop.cpp', path.join(IMAGES, 'startup.cpp'), '-o', 'own.elf'],
        { cwd: dir, encoding: 'utf8' });
    assert.equal(r.status, 0, `the learner's image builds:\n${r.stderr}`);
    return { dir, elf: path.join(dir, 'own.elf') };
}

let image, web, chromium, page;
test.before(async () => {
    image = buildImage();
    web = await startWeb({ elf: image.elf });
    chromium = await launch();
    page = await chromium.newPage();
});
test.after(async () => {
    await chromium?.close();
    await web?.stop();
    if (image) fs.rmSync(image.dir, { recursive: true, force: true });
});

// A tab names its file from the deepest directory that holds the image's
// directory and the repository's, or by its whole path when that is only
// the root: wherever the two are, the test expects what the page should show.
function shown(file) {
    const a = image.dir.split(path.sep), b = ROOT.split(path.sep);
    let i = 0;
    while (i < a.length && i < b.length && a[i] === b[i]) i++;
    const common = a.slice(0, i).join(path.sep) || path.sep;
    return common === path.sep ? file : path.relative(common, file);
}
const own = (name) => shown(path.join(image.dir, name));
const tabs = () => page.$$eval('#files .tab', (t) => t.map((x) => x.textContent));
const status = () => page.$eval('#status', (e) => e.textContent);

// Run, and wait for the stop that says `text` (not the one before).
async function runTo(text) {
    const before = await status();
    await page.click('button[data-op="run"]');
    await page.waitForFunction((t, b) => document.body.dataset.status === 'stopped'
        && document.querySelector('#status').textContent.includes(t) && document.querySelector('#status').textContent !== b, WAIT, text, before);
}

async function showFile(name) {
    const i = (await tabs()).indexOf(name);
    assert.ok(i >= 0, `${name} is one of the tabs: ${await tabs()}`);
    await page.click(`#files .tab:nth-child(${i + 1})`);
}

// A click on the line of `name` with code that holds `text`, for a
// breakpoint; the same click again clears it.
async function toggleLine(name, text) {
    await showFile(name);
    const line = await page.$$eval('#source .line.code', (rows, t) => rows.find((r) => r.textContent.includes(t))?.dataset.line, text);
    assert.ok(line, `${name} has a line with code that holds ${text}`);
    const was = await page.$(`#source .line[data-line="${line}"].breakpoint`);
    await page.click(`#source .line[data-line="${line}"]`);
    await page.waitForSelector(`#source .line[data-line="${line}"]${was ? ':not(.breakpoint)' : '.breakpoint'}`, WAIT);
    return Number(line);
}

test("the image's files, outside the repository too, and the page opens on main's", async () => {
    await page.goto(web.url);
    await page.waitForSelector('.register .box', WAIT);
    const names = await tabs();
    for (const f of [own('counter.cpp'), own('main_loop.cpp'), shown(path.join(ROOT, 'firmware/registers.hpp')), shown(path.join(IMAGES, 'startup.cpp'))]) {
        assert.ok(names.includes(f), `${f} is shown: ${names}`);
    }
    assert.deepEqual(names.filter((n) => n.startsWith('/usr/')), [], "the compiler's own headers are not");
    // In the order of their names, where main's file is never the first
    // (counter.cpp is before it in the same directory): the page opens on
    // main's, not on whichever file is first.
    assert.deepEqual(names, [...names].sort((a, b) => a.localeCompare(b)), 'the tabs are in the order of their names');
    assert.ok(names.indexOf(own('counter.cpp')) < names.indexOf(own('main_loop.cpp')), 'main is not in the first file');
    assert.equal(await page.$eval('#files .tab.selected', (t) => t.textContent), own('main_loop.cpp'));
});

test('globals, of an anonymous namespace too, in plain words', async () => {
    const rows = await page.$$eval('.globals-area .word', (r) => r.map((w) => ({ label: w.dataset.label, detail: w.querySelector('.detail').textContent })));
    const ticks = rows.find((r) => r.label === 'ticks');
    assert.ok(ticks, `the counter in an anonymous namespace is shown: ${JSON.stringify(rows)}`);
    assert.match(ticks.detail, /^volatile uint32_t, counter\.cpp:\d+, that file's own \(in an anonymous namespace\)$/);
    assert.ok(rows.some((r) => r.label === 'total'), 'and the plain global beside it');
    assert.deepEqual(rows.filter((r) => r.label.startsWith('.') || /in section \./.test(r.detail)), [], 'no word named by its section alone');
});

test('a local not yet given a place says so', async () => {
    const line = await toggleLine(own('main_loop.cpp'), 'while (ticks_so_far() < 3)');
    await runTo('breakpoint');
    assert.match(await status(), new RegExp(`in main, line ${line}$`));
    const sum = await page.$eval('.frame-note.variable[data-variable="sum"]', (e) => e.textContent);
    assert.equal(sum, "sum (local, uint32_t): not there yet: it gets its first value further on");
    await toggleLine(own('main_loop.cpp'), 'while (ticks_so_far() < 3)');
});

test("a stop in a handler: its file comes to the front, and the exception's frame is named for what it is", async () => {
    await toggleLine(own('counter.cpp'), 'SysTick_Handler');
    await runTo('breakpoint');
    assert.match(await status(), /in SysTick_Handler, line \d+$/);
    assert.equal(await page.$eval('#files .tab.selected', (t) => t.textContent), own('counter.cpp'));
    assert.ok(await page.$('#source .line.current'), 'the line it stopped at is shown');
    const titles = await page.$$eval('#memory .frame-title b', (b) => b.map((x) => x.textContent));
    assert.deepEqual(titles, ["main's frame", 'Exception entry: the registers the core stacked', "SysTick_Handler's frame"]);
    const stacked = await page.$$eval('#memory .frame', (groups) => [...(groups.find((g) => g.querySelector('.frame-title b')?.textContent
        .startsWith('Exception'))?.querySelectorAll('.word') ?? [])].map((w) => `${w.dataset.label}: ${w.querySelector('.detail').textContent}`));
    const ret = stacked.find((w) => w.startsWith('stacked pc'));
    assert.match(ret ?? '', /^stacked pc: return address: back to 0x[0-9a-f]+, main \+ \d+$/, `the words the core stacked: ${stacked.join('; ')}`);
    assert.ok(stacked.some((w) => /^stacked r0: the interrupted code's r0/.test(w)));
    if (SCREENSHOT) await page.screenshot({ path: SCREENSHOT });
});

// A step that lasts longer than a second (once the time between two pauses
// to look at a run for the timeline, which cut it short) ends where it should.
test('a step over a call that lasts is not cut short by the looks at a run', async () => {
    await toggleLine(own('counter.cpp'), 'SysTick_Handler');
    const line = await toggleLine(own('main_loop.cpp'), 'spin();');
    await runTo('breakpoint');
    assert.match(await status(), new RegExp(`in main, line ${line}$`));
    const before = await status();
    await page.click('button[data-op="next"]');
    await page.waitForFunction((b) => document.body.dataset.status === 'stopped' && document.querySelector('#status').textContent !== b,
        { timeout: 60000 }, before);
    assert.match(await status(), new RegExp(`stepped to main, line ${line + 1}$`));
});

test('--source-root shows the files under it only, named from there', async () => {
    const narrow = await startWeb({ elf: image.elf, args: ['--source-root', ROOT] });
    try {
        const { ws, hello } = await connect(narrow.port);
        ws.close();
        const names = hello.program.files.map((f) => f.name);
        assert.deepEqual(names, ['firmware/registers.hpp', 'sim/tests/images/core_registers.hpp', 'sim/tests/images/startup.cpp']);
        assert.equal(hello.program.mainFile, null, "main's file is not among them");
    } finally {
        await narrow.stop();
    }
});
