// Pieces shared by the console's screens: error bar, page header, text cut
// to one line, the list controls (search of the loaded page, paging, time
// range), sortable column headers, a read-only table and one row of it,
// named facts, a row of figure tiles, the row of an empty table, a form
// dialog, the confirmation of one action and the state of a dialog's action.
import { useState } from 'react';
import {
  Button,
  Caption1,
  DialogActions,
  DialogBody,
  DialogContent,
  DialogSurface,
  DialogTitle,
  Field,
  Input,
  makeStyles,
  MessageBar,
  MessageBarBody,
  Option,
  Spinner,
  Dropdown,
  Table,
  TableBody,
  TableCell,
  TableHeader,
  TableHeaderCell,
  TableRow,
  Text,
  Title3,
  tokens,
} from '@fluentui/react-components';
import { ArrowSortDownRegular, ArrowSortUpRegular, ChevronLeftRegular, ChevronRightRegular, SearchRegular } from '@fluentui/react-icons';
import { pageInfo, PAGE_SIZES, timeRange, TIME_PRESETS } from './lists.js';
import { useSharedStyles } from './styles.js';

const useStyles = makeStyles({
  header: {
    display: 'flex',
    alignItems: 'center',
    justifyContent: 'space-between',
    gap: tokens.spacingHorizontalM,
    marginBottom: tokens.spacingVerticalL,
  },
  // A title of any length keeps the actions beside it on screen.
  title: { minWidth: 0, overflow: 'hidden', textOverflow: 'ellipsis', whiteSpace: 'nowrap' },
  actions: { display: 'flex', gap: tokens.spacingHorizontalS, alignItems: 'center', flexWrap: 'wrap', flexShrink: 0, justifyContent: 'flex-end' },
  // What it wraps (a link, a caption) is cut too, so that it is only as
  // wide as what shows of it.
  clip: {
    display: 'block',
    minWidth: 0,
    overflow: 'hidden',
    textOverflow: 'ellipsis',
    whiteSpace: 'nowrap',
    '& > *': { display: 'block', maxWidth: '100%', overflow: 'hidden', textOverflow: 'ellipsis', whiteSpace: 'nowrap' },
  },
  pager: { display: 'flex', alignItems: 'center', gap: tokens.spacingHorizontalS, marginTop: tokens.spacingVerticalM },
  range: { display: 'flex', gap: tokens.spacingHorizontalS, alignItems: 'flex-end', flexWrap: 'wrap' },
  stats: { display: 'grid', gridTemplateColumns: 'repeat(auto-fill, minmax(160px, 1fr))', gap: tokens.spacingHorizontalM, marginBottom: tokens.spacingVerticalL },
  stat: {
    display: 'flex',
    flexDirection: 'column',
    gap: tokens.spacingVerticalXXS,
    padding: tokens.spacingHorizontalL,
    borderRadius: tokens.borderRadiusLarge,
    backgroundColor: tokens.colorNeutralBackground1,
    boxShadow: tokens.shadow4,
    minWidth: 0,
  },
  statValue: { overflow: 'hidden', textOverflow: 'ellipsis', whiteSpace: 'nowrap' },
  statLabel: { color: tokens.colorNeutralForeground3 },
  facts: { display: 'grid', gridTemplateColumns: 'max-content 1fr', columnGap: tokens.spacingHorizontalL, rowGap: tokens.spacingVerticalXS, margin: 0 },
  dd: { margin: 0, minWidth: 0, overflowWrap: 'anywhere' },
  // A title of any length leaves the dialog's content and buttons in reach.
  dialogTitle: { minWidth: 0, overflow: 'hidden', textOverflow: 'ellipsis', whiteSpace: 'nowrap', overflowWrap: 'normal' },
});

// A dialog's title on one line, cut where the dialog ends and whole on
// hover.
export function DialogHeading({ children }) {
  const s = useStyles();
  const text = typeof children === 'string' ? children : Array.isArray(children) && children.every((c) => typeof c === 'string' || typeof c === 'number') ? children.join('') : undefined;
  return (
    <DialogTitle className={s.dialogTitle} title={text}>
      {children}
    </DialogTitle>
  );
}

// A refusal's text, and its reasons as a list when the reply gives them.
export function ErrorBar({ error, onDismiss }) {
  if (!error) return null;
  const text = typeof error === 'string' ? error : error.message;
  const reasons = Array.isArray(error?.body?.reasons) ? error.body.reasons.filter((r) => typeof r === 'string') : [];
  return (
    <MessageBar intent="error" role="alert" style={{ marginBottom: tokens.spacingVerticalM }}>
      <MessageBarBody>
        {text}
        {reasons.length > 0 && (
          <ul style={{ margin: `${tokens.spacingVerticalXS} 0 0`, paddingLeft: tokens.spacingHorizontalXL }}>
            {reasons.map((r, i) => (
              <li key={i}>{r}</li>
            ))}
          </ul>
        )}
      </MessageBarBody>
      {onDismiss && (
        <Button appearance="transparent" size="small" onClick={onDismiss} aria-label="Dismiss">
          Dismiss
        </Button>
      )}
    </MessageBar>
  );
}

export function PageHeader({ title, children }) {
  const s = useStyles();
  return (
    <div className={s.header}>
      <Title3 as="h1" className={s.title} title={typeof title === 'string' ? title : undefined}>
        {title}
      </Title3>
      <div className={s.actions}>{children}</div>
    </div>
  );
}

// Text on one line, cut with an ellipsis where its box ends and whole in its
// tooltip. In a table laid out by content give it a `max` width, or the
// column grows to the text.
export function Clip({ text, max, children }) {
  const s = useStyles();
  return (
    <span className={s.clip} title={text} style={max ? { maxWidth: max } : undefined}>
      {children ?? text}
    </span>
  );
}

export function SearchBox({ value, onChange }) {
  return (
    <Input
      contentBefore={<SearchRegular />}
      placeholder="Search this page"
      aria-label="Search this page"
      value={value}
      onChange={(_, d) => onChange(d.value)}
    />
  );
}

// Paging of a server-side list: page size choice and previous/next.
export function Paginator({ offset, limit, total, onChange }) {
  const s = useStyles();
  const shared = useSharedStyles();
  const info = pageInfo(offset, limit, total);
  return (
    <div className={s.pager}>
      <Caption1 className={shared.muted}>
        {info.first}–{info.last} of {total}
      </Caption1>
      <Dropdown
        aria-label="Rows per page"
        value={String(limit)}
        selectedOptions={[String(limit)]}
        onOptionSelect={(_, d) => onChange({ offset: 0, limit: Number(d.optionValue) })}
        style={{ minWidth: 80 }}
      >
        {PAGE_SIZES.map((n) => (
          <Option key={n} value={String(n)}>
            {String(n)}
          </Option>
        ))}
      </Dropdown>
      <Button icon={<ChevronLeftRegular />} aria-label="Previous page" disabled={info.prevOffset === null} onClick={() => onChange({ offset: info.prevOffset, limit })} />
      <Caption1>
        Page {info.page} of {info.pages}
      </Caption1>
      <Button icon={<ChevronRightRegular />} aria-label="Next page" disabled={info.nextOffset === null} onClick={() => onChange({ offset: info.nextOffset, limit })} />
    </div>
  );
}

// A time-range filter; onChange receives {from, to} (to absent when open).
export function TimeRangePicker({ preset, onChange, now = () => Date.now() }) {
  const s = useStyles();
  const [choice, setChoice] = useState(preset);
  const [custom, setCustom] = useState({ from: '', to: '' });
  const apply = (p, c) => {
    const r = timeRange(p, now(), c);
    if (r) onChange(r, p);
  };
  const label = TIME_PRESETS.find((p) => p.id === choice)?.label || '';
  return (
    <div className={s.range}>
      <Dropdown
        aria-label="Time range"
        value={label}
        selectedOptions={[choice]}
        onOptionSelect={(_, d) => {
          setChoice(d.optionValue);
          if (d.optionValue !== 'custom') apply(d.optionValue);
        }}
      >
        {TIME_PRESETS.map((p) => (
          <Option key={p.id} value={p.id}>
            {p.label}
          </Option>
        ))}
      </Dropdown>
      {choice === 'custom' && (
        <>
          <Field label="From" size="small">
            <Input type="date" value={custom.from} onChange={(_, d) => { const c = { ...custom, from: d.value }; setCustom(c); apply('custom', c); }} />
          </Field>
          <Field label="To" size="small">
            <Input type="date" value={custom.to} onChange={(_, d) => { const c = { ...custom, to: d.value }; setCustom(c); apply('custom', c); }} />
          </Field>
        </>
      )}
    </div>
  );
}

// A header cell that sorts its column; `sort` is {sort, dir}.
export function SortHeader({ column, sort, onSort, children }) {
  const active = sort.sort === column;
  const Arrow = sort.dir === 'asc' ? ArrowSortUpRegular : ArrowSortDownRegular;
  return (
    <TableHeaderCell aria-sort={active ? (sort.dir === 'asc' ? 'ascending' : 'descending') : 'none'}>
      <Button
        appearance="transparent"
        size="small"
        icon={active ? <Arrow /> : undefined}
        iconPosition="after"
        onClick={() => onSort(column)}
        style={{ padding: 0, minWidth: 0, fontWeight: 'inherit', fontSize: 'inherit', color: 'inherit' }}
      >
        {children}
      </Button>
    </TableHeaderCell>
  );
}

// The state of a dialog's one action (save, create, confirm): `run(action)`
// starts the async `action` unless one is under way; a failure shows in
// `error` and frees the buttons again. After a success `busy` stays set, as
// the dialog closes or turns to showing what the action returned.
export function useAction() {
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState(null);
  async function run(action) {
    if (busy) return;
    setBusy(true);
    setError(null);
    try {
      await action();
    } catch (err) {
      setError(err);
      setBusy(false);
    }
  }
  return { busy, error, setError, run };
}

// The surface of a dialog that is one form: the title, the error of its
// action, the fields (`children`), Cancel and the primary submit button,
// offered when `canSubmit` and no action is under way. `submit` gets the
// form's event; `noValidate` leaves bounds to the engine's own messages.
export function FormSurface({ title, error, busy, submitLabel, cancelLabel = 'Cancel', canSubmit = true, onSubmit, onClose, noValidate, className, children }) {
  const shared = useSharedStyles();
  return (
    <DialogSurface aria-describedby={undefined} className={className}>
      <form onSubmit={onSubmit} noValidate={noValidate}>
        <DialogBody>
          <DialogHeading>{title}</DialogHeading>
          <DialogContent className={shared.form}>
            <ErrorBar error={error} />
            {children}
          </DialogContent>
          <DialogActions>
            <Button type="button" onClick={onClose} disabled={busy}>
              {cancelLabel}
            </Button>
            <Button type="submit" appearance="primary" disabled={!canSubmit || busy} icon={busy ? <Spinner size="tiny" /> : undefined}>
              {submitLabel}
            </Button>
          </DialogActions>
        </DialogBody>
      </form>
    </DialogSurface>
  );
}

// The surface of a confirmation dialog: `run` does the action (a promise);
// its failure shows inside and keeps the dialog open, its success calls
// `onDone`.
export function ConfirmSurface({ title, children, confirm, icon, run, onClose, onDone }) {
  const action = useAction();
  const { busy, error } = action;
  const go = () =>
    action.run(async () => {
      await run();
      onDone();
    });
  return (
    <DialogSurface>
      <DialogBody>
        <DialogHeading>{title}</DialogHeading>
        <DialogContent>
          <ErrorBar error={error} />
          {children}
        </DialogContent>
        <DialogActions>
          <Button onClick={onClose} disabled={busy} autoFocus>
            Cancel
          </Button>
          <Button appearance="primary" onClick={go} disabled={busy} icon={busy ? <Spinner size="tiny" /> : icon}>
            {confirm}
          </Button>
        </DialogActions>
      </DialogBody>
    </DialogSurface>
  );
}

// A read-only table: `columns` [{label, width, className, clip, sort}], one
// row per item with the cells `cells(item)` gives (text of a `clip` column
// kept to one line), and the sentence `empty` (when given) when there are
// none. With `sort` ({sort, dir}) and `onSort`, a column with a `sort` key
// sorts by it; `children` are rows of the caller's own after the items.
export function DataTable({ label, columns, items = [], rowKey = (x) => x, cells = () => [], empty, style, sort, onSort, children }) {
  return (
    <Table aria-label={label} size="small" style={style}>
      <TableHeader>
        <TableRow>
          {columns.map((c, i) =>
            c.sort && sort && onSort ? (
              <SortHeader key={i} column={c.sort} sort={sort} onSort={onSort}>
                {c.label}
              </SortHeader>
            ) : (
              <TableHeaderCell key={i} style={c.width ? { width: c.width } : undefined} aria-label={c.label ? undefined : 'Actions'}>
                {c.label}
              </TableHeaderCell>
            ),
          )}
        </TableRow>
      </TableHeader>
      <TableBody>
        {items.map((item) => (
          <TableRow key={rowKey(item)}>
            {cells(item).map((c, i) => (
              <TableCell key={i} className={columns[i]?.className}>
                {columns[i]?.clip && (typeof c === 'string' || typeof c === 'number') ? <Clip text={String(c)} /> : c}
              </TableCell>
            ))}
          </TableRow>
        ))}
        {children}
        {items.length === 0 && !children && empty && <EmptyRow columns={columns.length}>{empty}</EmptyRow>}
      </TableBody>
    </Table>
  );
}

// One row of a table from its cells.
export function DataRow({ cells = [] }) {
  return (
    <TableRow>
      {cells.map((c, i) => (
        <TableCell key={i}>{c}</TableCell>
      ))}
    </TableRow>
  );
}

// Named facts, [name, value] each; an empty value shows a dash.
export function Facts({ items }) {
  const s = useStyles();
  const shared = useSharedStyles();
  return (
    <dl className={s.facts}>
      {items.map(([k, v]) => (
        <div key={k} style={{ display: 'contents' }}>
          <dt className={shared.muted}>{k}</dt>
          <dd className={s.dd}>{v === undefined || v === null || v === '' ? '—' : v}</dd>
        </div>
      ))}
    </dl>
  );
}

// A row of tiles, each a value over its label.
export function Stats({ items = [] }) {
  const s = useStyles();
  return (
    <div className={s.stats} role="list" aria-label="Figures">
      {items.map((t, i) => (
        <div key={i} className={s.stat} role="listitem">
          <Text size={600} weight="semibold" className={s.statValue}>
            {t.value === undefined || t.value === null || t.value === '' ? '—' : String(t.value)}
          </Text>
          <Caption1 className={s.statLabel}>{t.label}</Caption1>
        </div>
      ))}
    </div>
  );
}

// The one row of a table with nothing to show: a muted sentence across all
// `columns`.
export function EmptyRow({ columns, children }) {
  const shared = useSharedStyles();
  return (
    <TableRow>
      <TableCell colSpan={columns}>
        <span className={shared.muted}>{children}</span>
      </TableCell>
    </TableRow>
  );
}
