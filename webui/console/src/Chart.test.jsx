import { describe, expect, it } from 'vitest';
import { renderToStaticMarkup } from 'react-dom/server';
import { FluentProvider, webLightTheme } from '@fluentui/react-components';
import { LineChart } from './Chart.jsx';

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
});
