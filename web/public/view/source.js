// The program's source files as the debug information lists them: the line
// the core stopped at is highlighted, and a click on a line that has code sets
// or clears a breakpoint there.
import { element } from './format.js';

export class SourceView {
    constructor(tabs, host, toggleBreakpoint) {
        this.tabs = tabs;
        this.host = host;
        this.toggleBreakpoint = toggleBreakpoint;
        this.files = [];
        this.shown = null;
        this.state = null;
        this.lastStop = null;
    }

    // `home`: the file shown first (the one that defines main), until a stop
    // past the reset brings its own.
    setFiles(files, home) {
        this.files = files;
        this.tabs.replaceChildren(...files.map((f) => {
            const tab = element('button', 'tab', f.name);
            tab.setAttribute('role', 'tab');
            tab.dataset.file = String(f.id);
            tab.addEventListener('click', () => this.show(f.id));
            return tab;
        }));
        if (files.length > 0 && this.shown === null) this.show(files.some((f) => f.id === home) ? home : files[0].id);
    }

    update(state) {
        this.state = state;
        const at = state.status === 'stopped' ? state.snapshot?.location : null;
        const stop = at ? `${at.file}:${at.line}:${at.pc}` : null;
        // A new stop brings its file to the front, but not the hold at reset,
        // in the start-up code; otherwise the reader's choice stays.
        if (stop !== this.lastStop && at && at.file !== null && !state.atReset) this.shown = at.file;
        const moved = stop !== this.lastStop;
        this.lastStop = stop;
        this.render();
        if (moved) this.host.querySelector('.line.current')?.scrollIntoView({ block: 'center' });
    }

    show(id) {
        this.shown = id;
        this.render();
    }

    render() {
        const file = this.files.find((f) => f.id === this.shown);
        for (const tab of this.tabs.children) tab.classList.toggle('selected', Number(tab.dataset.file) === this.shown);
        if (!file) { this.host.replaceChildren(); return; }
        const code = new Set(file.codeLines);
        const breaks = new Set((this.state?.breakpoints || []).filter((b) => b.file === file.id).map((b) => b.line));
        const at = this.state?.status === 'stopped' ? this.state.snapshot?.location : null;
        const current = at && at.file === file.id ? at.line : null;
        const rows = file.text.map((text, i) => {
            const n = i + 1;
            const row = element('div', 'line');
            row.dataset.line = String(n);
            row.classList.toggle('code', code.has(n));
            row.classList.toggle('breakpoint', breaks.has(n));
            row.classList.toggle('current', current === n);
            row.append(element('span', 'gutter', breaks.has(n) ? '\u25cf' : ''), element('span', 'num', String(n)),
                element('span', 'marker', current === n ? '\u25b6' : ''), element('span', 'text', text));
            if (code.has(n)) {
                row.title = breaks.has(n) ? 'click: clear the breakpoint' : 'click: stop here';
                row.addEventListener('click', () => this.toggleBreakpoint(file.id, n));
            }
            return row;
        });
        this.host.replaceChildren(...rows);
    }
}
