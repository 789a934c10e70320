// The page: the board's terminal, the source, memory as boxes and the
// registers, all fed by the server's snapshots at every stop.
import { Connection } from './view/connection.js';
import { TerminalView } from './view/terminal.js';
import { SourceView } from './view/source.js';
import { MemoryView } from './view/memory.js';
import { RegistersView } from './view/registers.js';
import { Arrows } from './view/arrows.js';
import { Controls } from './view/controls.js';
import { TimelineView } from './view/timeline.js';

const $ = (id) => document.getElementById(id);
let messageTimer = null;

function showMessage(text) {
    const box = $('message');
    box.textContent = text;
    box.hidden = false;
    clearTimeout(messageTimer);
    messageTimer = setTimeout(() => { box.hidden = true; }, 8000);
}

async function ask(op, args) {
    const reply = await connection.send(op, args);
    if (!reply.ok) showMessage(reply.error);
}

const terminal = new TerminalView($('terminal'), (data) => ask('keys', { data }));
const source = new SourceView($('files'), $('source'), (file, line) => ask('breakpoint', { file, line }));
const memory = new MemoryView($('memory'), (address) => ask('backToChange', { address }));
const registers = new RegistersView($('registers'));
const arrows = new Arrows($('arrows'));
const controls = new Controls($('controls'), $('status'), $('end'), (op) => ask(op));
const timeline = new TimelineView($('timeline'), (cycle) => ask('goto', { cycle }));

let shown = null;   // the last state shown
function showState(state) {
    shown = state;
    document.body.dataset.status = state.status;
    controls.update(state);
    source.update(state);
    memory.update(state.snapshot, Boolean(state.canGoBack));
    timeline.update(state);
    registers.update(state.snapshot);
    arrows.update(state.status === 'stopped' ? state.snapshot : null);
}

const connection = new Connection((message) => {
    switch (message.type) {
        case 'hello':
            source.setFiles(message.program.files, message.program.mainFile);
            terminal.write(message.terminal);
            showState(message.state);
            break;
        case 'state': showState(message.state); break;
        // A run under way: only the timeline moves on.
        case 'progress':
            if (shown) {
                shown = { ...shown, history: message.history };
                timeline.update(shown);
            }
            break;
        case 'terminal': terminal.write(message.data); break;
        case 'error': showMessage(`the server refused a message: ${message.error}`); break;
        default: break;
    }
}, () => controls.update({ status: 'disconnected' }));
