import { describe, expect, it } from 'vitest';
import { renderToStaticMarkup } from 'react-dom/server';
import { FluentProvider, webLightTheme } from '@fluentui/react-components';
import { GAP_MS, LineChart, segments } from './Chart.jsx';

const series = [
  { key: 'cpu', label: 'CPU', format: (v) => `${v} %` },
  { key: 'mem', label: 'Memory', format: (v) => `${v} %` },
];
const render = (rows) => renderToStaticMarkup(<FluentProvider theme={webLightTheme}><LineChart title="Usage" rows={rows} series={series} max={100} /></FluentProvider>);
const dots = (html) => (html.match(/<line[^>]*stroke-linecap="round"/g) || []).length;

describe('LineChart', () => {
  // A polyline of one point draws nothing.
  it('marks a lone point with a dot per series', () => {
    const html = render([{ ts: 1000, cpu: 10, mem: 25 }]);
    expect(html).toContain('aria-label="Usage: 1 points"');
    expect(dots(html)).toBe(2);
  });

  it('draws lines, not dots, from two points on', () => {
    const html = render([{ ts: 1000, cpu: 10, mem: 25 }, { ts: 2000, cpu: 20, mem: 25 }]);
    expect(dots(html)).toBe(0);
    expect(html.match(/<polyline/g)).toHaveLength(2);
  });

  it('breaks the lines where no report came, and marks a lone report between gaps', () => {
    const rows = [0, 30, 60, 400, 800, 830].map((s) => ({ ts: s * 1000, cpu: 10, mem: 20 }));
    const html = render(rows);
    expect(html.match(/<polyline/g)).toHaveLength(4);
    expect(dots(html)).toBe(2);
  });

  it('labels the value axis in the series unit and the time axis in clock times', () => {
    const html = render([{ ts: Date.UTC(2026, 0, 1, 10, 0), cpu: 10, mem: 25 }, { ts: Date.UTC(2026, 0, 1, 11, 0), cpu: 20, mem: 25 }]);
    for (const v of ['100 %', '50 %', '0 %']) expect(html).toContain(`>${v}<`);
    expect(html.match(/\d\d:\d\d/g).length).toBeGreaterThanOrEqual(3);
  });
});

describe('segments', () => {
  it.each([
    ['no rows', [], []],
    ['steps within the gap', [0, 30000, 30000 + GAP_MS], [[0, 30000, 30000 + GAP_MS]]],
    ['one step past it', [0, GAP_MS + 1], [[0], [GAP_MS + 1]]],
  ])('%s', (_, ts, want) => {
    expect(segments(ts.map((t) => ({ ts: t }))).map((run) => run.map((r) => r.ts))).toEqual(want);
  });
});
