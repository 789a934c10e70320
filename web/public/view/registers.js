// The core's registers as gdb names them; the ones that changed since the
// last stop are marked, and a register that holds a variable says which (and,
// for a reference or pointer, whose address it holds).
import { element, simpleValue } from './format.js';

export class RegistersView {
    constructor(host) {
        this.host = host;
    }

    update(snapshot) {
        if (!snapshot) { this.host.replaceChildren(); return; }
        const labelAt = new Map(snapshot.words.map((w) => [w.address, w.label]));
        this.host.replaceChildren(...snapshot.registers.map((r) => {
            const pointers = snapshot.pointers.filter((p) => p.from.register === r.name);
            const row = element('div', 'register');
            row.classList.toggle('changed', r.changed);
            row.classList.toggle('home', r.holds.length > 0);
            row.classList.toggle('pointer', pointers.length > 0);
            const box = element('span', 'box', r.value);
            box.dataset.register = r.name;
            const what = element('span', 'what');
            for (const h of r.holds) {
                const v = element('span', 'holds');
                v.append(element('b', null, h.name), `: ${h.func}'s ${h.arg ? 'parameter' : 'local'}${h.type ? ` (${h.type})` : ''}`);
                if (simpleValue(h.value)) v.append(` = ${h.value}`);
                what.append(v);
            }
            for (const p of pointers) {
                const target = labelAt.get(p.to);
                what.append(element('span', 'points', `holds the address of ${target || 'the box it points at'}`));
            }
            if (r.changed) what.append(element('span', 'was', `was ${r.old}`));
            row.append(element('span', 'name', r.name), box, what);
            return row;
        }));
    }
}
