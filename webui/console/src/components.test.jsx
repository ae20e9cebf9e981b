import { describe, expect, it } from 'vitest';
import { renderToStaticMarkup } from 'react-dom/server';
import { FluentProvider, Table, TableHeader, TableRow, webLightTheme } from '@fluentui/react-components';
import { DataTable, Paginator, SortHeader, TimeRangePicker } from './components.jsx';

const render = (node) => renderToStaticMarkup(<FluentProvider theme={webLightTheme}>{node}</FluentProvider>);
const text = (html) => html.replace(/<[^>]+>/g, ' ').replace(/\s+/g, ' ');
const disabled = (html, label) => new RegExp(`<button[^>]*aria-label="${label}"[^>]*disabled`).test(html) || new RegExp(`<button[^>]*disabled[^>]*aria-label="${label}"`).test(html);

describe('Paginator', () => {
  it.each([
    [0, 10, 25, '1–10 of 25', 'Page 1 of 3', true, false],
    [10, 10, 25, '11–20 of 25', 'Page 2 of 3', false, false],
    [20, 10, 25, '21–25 of 25', 'Page 3 of 3', false, true],
    [0, 25, 0, '0–0 of 0', 'Page 1 of 1', true, true],
  ])('offset %d limit %d total %d', (offset, limit, total, range, page, prevOff, nextOff) => {
    const html = render(<Paginator offset={offset} limit={limit} total={total} onChange={() => {}} />);
    expect(text(html)).toContain(range);
    expect(text(html)).toContain(page);
    expect(disabled(html, 'Previous page')).toBe(prevOff);
    expect(disabled(html, 'Next page')).toBe(nextOff);
  });
});

describe('SortHeader', () => {
  const header = (sort) =>
    render(
      <Table>
        <TableHeader>
          <TableRow>
            <SortHeader column="role" sort={sort} onSort={() => {}}>
              Role
            </SortHeader>
          </TableRow>
        </TableHeader>
      </Table>,
    );

  it('announces the direction of the sorted column only', () => {
    expect(header({ sort: 'role', dir: 'asc' })).toContain('aria-sort="ascending"');
    expect(header({ sort: 'role', dir: 'desc' })).toContain('aria-sort="descending"');
    expect(header({ sort: 'username', dir: 'asc' })).toContain('aria-sort="none"');
  });
});

describe('TimeRangePicker', () => {
  it('shows the chosen preset, and date fields only for a custom range', () => {
    const preset = text(render(<TimeRangePicker preset="30d" onChange={() => {}} />));
    expect(preset).toContain('Last 30 days');
    expect(preset).not.toContain('From');
    const custom = render(<TimeRangePicker preset="custom" onChange={() => {}} />);
    expect(text(custom)).toContain('From');
    expect(custom.match(/type="date"/g)).toHaveLength(2);
  });
});

describe('DataTable', () => {
  const columns = [{ label: 'Group' }, { label: 'Nodes' }, { label: '', width: 100 }];
  const table = (items, empty) => render(<DataTable label="Groups" columns={columns} items={items} rowKey={(g) => g.id} cells={(g) => [g.name, g.nodes, null]} empty={empty} />);

  it('draws one row per item and names the actions column', () => {
    const html = table([{ id: 'a', name: 'web', nodes: 3 }, { id: 'b', name: 'db', nodes: 0 }]);
    expect(html.match(/<tr/g)).toHaveLength(3);
    expect(text(html)).toContain('web 3');
    expect(html).toContain('aria-label="Actions"');
    expect(text(html)).not.toContain('No groups yet.');
  });

  // A list that could not be read gives no sentence: no row claims it is empty.
  it('spans the empty sentence over every column, and draws no row without one', () => {
    expect(table([], 'No groups yet.')).toMatch(/colSpan="3"|colspan="3"/);
    expect(text(table([], 'No groups yet.'))).toContain('No groups yet.');
    expect(table([], null).match(/<tr/g)).toHaveLength(1);
  });
});
