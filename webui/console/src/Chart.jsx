// A small line chart in SVG: series over a shared time axis, drawn in the
// theme's colours, with the latest values in its legend, a value axis in the
// series' unit, a time axis, the values under the pointer, and a break in
// the lines wherever no report came.
import { useState } from 'react';
import { Caption1, makeStyles, tokens } from '@fluentui/react-components';
import { timeText } from './fleet.js';

const W = 600;
const H = 140;

// Reports come every 30 s: a step longer than three of them is a gap.
export const GAP_MS = 90000;

const useStyles = makeStyles({
  box: { display: 'flex', flexDirection: 'column', gap: tokens.spacingVerticalXS, minWidth: 0 },
  legend: { display: 'flex', gap: tokens.spacingHorizontalM, flexWrap: 'wrap' },
  key: { display: 'inline-flex', alignItems: 'center', gap: tokens.spacingHorizontalXS },
  swatch: { width: '10px', height: '3px', borderRadius: '2px' },
  frame: { display: 'grid', gridTemplateColumns: 'max-content minmax(0, 1fr)', columnGap: tokens.spacingHorizontalXS },
  yAxis: { display: 'flex', flexDirection: 'column', justifyContent: 'space-between', height: `${H}px`, textAlign: 'right', color: tokens.colorNeutralForeground3 },
  plot: { position: 'relative', height: `${H}px`, minWidth: 0 },
  svg: { width: '100%', height: `${H}px`, display: 'block' },
  xAxis: { display: 'flex', justifyContent: 'space-between', color: tokens.colorNeutralForeground3, gridColumnStart: 2 },
  tip: {
    position: 'absolute',
    top: 0,
    pointerEvents: 'none',
    backgroundColor: tokens.colorNeutralBackground1,
    border: `1px solid ${tokens.colorNeutralStroke1}`,
    borderRadius: tokens.borderRadiusMedium,
    boxShadow: tokens.shadow8,
    padding: `${tokens.spacingVerticalXXS} ${tokens.spacingHorizontalS}`,
    whiteSpace: 'nowrap',
    display: 'flex',
    flexDirection: 'column',
    zIndex: 1,
  },
  empty: { color: tokens.colorNeutralForeground3, height: `${H}px`, display: 'flex', alignItems: 'center', justifyContent: 'center' },
});

export const CHART_COLORS = [tokens.colorPaletteBlueForeground2, tokens.colorPaletteGreenForeground2, tokens.colorPaletteMarigoldForeground2, tokens.colorPaletteBerryForeground2];

// The runs of rows (in time order) with no gap longer than gapMs inside.
export function segments(rows, gapMs = GAP_MS) {
  const out = [];
  let run = [];
  for (const r of rows) {
    if (run.length && r.ts - run[run.length - 1].ts > gapMs) {
      out.push(run);
      run = [];
    }
    run.push(r);
  }
  if (run.length) out.push(run);
  return out;
}

// Clock time of a point; the date too when the span covers more than a day.
export function timeLabel(ts, spanMs) {
  const d = new Date(ts);
  const hm = d.toLocaleTimeString([], { hour: '2-digit', minute: '2-digit' });
  return spanMs > 86400000 ? `${d.toLocaleDateString([], { month: 'short', day: 'numeric' })} ${hm}` : hm;
}

// `series`: [{key, label, format}]; `rows`: objects with `ts` and those keys.
// `max`: a fixed top (percent charts) or null to scale to the data; `from`
// and `to` (Unix ms): the window shown, so that silence at either end shows.
export function LineChart({ title, rows, series, max = null, from, to }) {
  const s = useStyles();
  const [hover, setHover] = useState(null); // index into list
  const list = rows || [];
  const last = list.length ? list[list.length - 1] : null;
  const legend = (
    <div className={s.legend}>
      {series.map((x, i) => (
        <Caption1 key={x.key} className={s.key}>
          <span className={s.swatch} style={{ backgroundColor: CHART_COLORS[i % CHART_COLORS.length] }} />
          {x.label} {last ? x.format(last[x.key]) : '—'}
        </Caption1>
      ))}
    </div>
  );
  if (list.length === 0) {
    return (
      <div className={s.box} role="img" aria-label={`${title}: no data`}>
        {legend}
        <div className={s.empty}>No data in this window.</div>
      </div>
    );
  }
  const t0 = Math.min(from ?? list[0].ts, list[0].ts);
  const t1 = Math.max(to ?? last.ts, last.ts);
  const span = t1 - t0 || 1;
  const top = max ?? Math.max(1, ...list.flatMap((r) => series.map((x) => Number(r[x.key]) || 0)));
  const x = (ts) => (t1 === t0 ? W : ((ts - t0) / span) * W);
  const y = (v) => H - (Math.max(0, Math.min(top, Number(v) || 0)) / top) * (H - 4) - 2;
  const runs = segments(list);
  const fmt = series[0].format;

  const onMove = (e) => {
    const box = e.currentTarget.getBoundingClientRect();
    const at = t0 + ((e.clientX - box.left) / (box.width || 1)) * span;
    let best = 0;
    for (let i = 1; i < list.length; i++) if (Math.abs(list[i].ts - at) < Math.abs(list[best].ts - at)) best = i;
    setHover(best);
  };
  const h = hover === null ? null : list[hover];
  const hx = h ? (x(h.ts) / W) * 100 : 0;

  return (
    <div className={s.box} role="img" aria-label={`${title}: ${list.length} points`}>
      {legend}
      <div className={s.frame}>
        <div className={s.yAxis} aria-hidden="true">
          <Caption1>{fmt(top)}</Caption1>
          <Caption1>{fmt(top / 2)}</Caption1>
          <Caption1>{fmt(0)}</Caption1>
        </div>
        <div className={s.plot} onMouseMove={onMove} onMouseLeave={() => setHover(null)} data-testid={`${title} plot`}>
          <svg className={s.svg} viewBox={`0 0 ${W} ${H}`} preserveAspectRatio="none" aria-hidden="true">
            <line x1="0" y1={H - 1} x2={W} y2={H - 1} stroke={tokens.colorNeutralStroke2} />
            <line x1="0" y1={H / 2} x2={W} y2={H / 2} stroke={tokens.colorNeutralStroke3} strokeDasharray="4 4" />
            <line x1="0" y1="1" x2={W} y2="1" stroke={tokens.colorNeutralStroke3} strokeDasharray="4 4" />
            {runs.map((run, ri) =>
              series.map((ser, i) =>
                // A run of one point is no line: a dot shows it.
                run.length === 1 ? (
                  <line
                    key={`${ser.key}-${ri}`}
                    x1={Math.min(W - 4, x(run[0].ts)).toFixed(1)}
                    x2={Math.min(W - 4, x(run[0].ts)).toFixed(1)}
                    y1={y(run[0][ser.key]).toFixed(1)}
                    y2={y(run[0][ser.key]).toFixed(1)}
                    stroke={CHART_COLORS[i % CHART_COLORS.length]}
                    strokeWidth="6"
                    strokeLinecap="round"
                    vectorEffect="non-scaling-stroke"
                  />
                ) : (
                  <polyline
                    key={`${ser.key}-${ri}`}
                    fill="none"
                    stroke={CHART_COLORS[i % CHART_COLORS.length]}
                    strokeWidth="2"
                    vectorEffect="non-scaling-stroke"
                    points={run.map((r) => `${x(r.ts).toFixed(1)},${y(r[ser.key]).toFixed(1)}`).join(' ')}
                  />
                ),
              ),
            )}
            {h && <line x1={x(h.ts)} x2={x(h.ts)} y1="0" y2={H} stroke={tokens.colorNeutralStroke1} vectorEffect="non-scaling-stroke" />}
          </svg>
          {h && (
            <div className={s.tip} role="tooltip" style={hx > 60 ? { right: `${100 - hx}%` } : { left: `${hx}%` }}>
              <Caption1>{timeText(h.ts)}</Caption1>
              {series.map((ser) => (
                <Caption1 key={ser.key}>
                  {ser.label} {ser.format(h[ser.key])}
                </Caption1>
              ))}
            </div>
          )}
        </div>
        <div className={s.xAxis} aria-hidden="true">
          <Caption1>{timeLabel(t0, span)}</Caption1>
          <Caption1>{timeLabel(t0 + span / 2, span)}</Caption1>
          <Caption1>{timeLabel(t1, span)}</Caption1>
        </div>
      </div>
    </div>
  );
}
