// A small line chart in SVG: series over a shared time axis, drawn in the
// theme's colours, with the latest values in its legend.
import { Caption1, makeStyles, tokens } from '@fluentui/react-components';

const W = 600;
const H = 140;

const useStyles = makeStyles({
  box: { display: 'flex', flexDirection: 'column', gap: tokens.spacingVerticalXS, minWidth: 0 },
  svg: { width: '100%', height: '140px', display: 'block' },
  legend: { display: 'flex', gap: tokens.spacingHorizontalM, flexWrap: 'wrap' },
  key: { display: 'inline-flex', alignItems: 'center', gap: tokens.spacingHorizontalXS },
  swatch: { width: '10px', height: '3px', borderRadius: '2px' },
  empty: { color: tokens.colorNeutralForeground3, height: '140px', display: 'flex', alignItems: 'center', justifyContent: 'center' },
});

export const CHART_COLORS = [tokens.colorPaletteBlueForeground2, tokens.colorPaletteGreenForeground2, tokens.colorPaletteMarigoldForeground2, tokens.colorPaletteBerryForeground2];

// `series`: [{key, label, format}]; `rows`: objects with `ts` and those keys.
// `max`: a fixed top (percent charts) or null to scale to the data.
export function LineChart({ title, rows, series, max = null }) {
  const s = useStyles();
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
  const t0 = list[0].ts;
  const t1 = list[list.length - 1].ts;
  const span = t1 - t0 || 1;
  const top = max ?? Math.max(1, ...list.flatMap((r) => series.map((x) => Number(r[x.key]) || 0)));
  const x = (ts) => (list.length === 1 ? W : ((ts - t0) / span) * W);
  const y = (v) => H - (Math.max(0, Math.min(top, Number(v) || 0)) / top) * (H - 4) - 2;
  return (
    <div className={s.box} role="img" aria-label={`${title}: ${list.length} points`}>
      {legend}
      <svg className={s.svg} viewBox={`0 0 ${W} ${H}`} preserveAspectRatio="none" aria-hidden="true">
        <line x1="0" y1={H - 1} x2={W} y2={H - 1} stroke={tokens.colorNeutralStroke2} />
        <line x1="0" y1="1" x2={W} y2="1" stroke={tokens.colorNeutralStroke3} strokeDasharray="4 4" />
        {/* One point is no line: a dot at the right edge shows it. */}
        {list.length === 1 &&
          series.map((ser, i) => (
            <line
              key={`${ser.key}-dot`}
              x1={W - 4}
              x2={W - 4}
              y1={y(last[ser.key]).toFixed(1)}
              y2={y(last[ser.key]).toFixed(1)}
              stroke={CHART_COLORS[i % CHART_COLORS.length]}
              strokeWidth="6"
              strokeLinecap="round"
              vectorEffect="non-scaling-stroke"
            />
          ))}
        {series.map((ser, i) => (
          <polyline
            key={ser.key}
            fill="none"
            stroke={CHART_COLORS[i % CHART_COLORS.length]}
            strokeWidth="2"
            vectorEffect="non-scaling-stroke"
            points={list.map((r) => `${x(r.ts).toFixed(1)},${y(r[ser.key]).toFixed(1)}`).join(' ')}
          />
        ))}
      </svg>
    </div>
  );
}
