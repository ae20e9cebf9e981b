// The marketplace screen: the catalogue and the installed extensions
// together, a rotating banner of the recommended ones, search, and the
// drawer of one extension (query parameter "open").
import { useCallback, useEffect, useState } from 'react';
import { Badge, Body1, Button, Caption1, Input, makeStyles, MessageBar, MessageBarBody, Spinner, Subtitle2, Tab, TabList, Text, tokens } from '@fluentui/react-components';
import { SearchRegular } from '@fluentui/react-icons';
import { ErrorBar, PageHeader } from './components.jsx';
import { useConsole, useLive } from './context.js';
import { ManifestIcon } from './icons.jsx';
import { MarketDrawer } from './MarketDrawer.jsx';
import { BANNER_EVERY_MS, featuredOf, listings, priceText, searchListings, summaryOf, tabRows } from './market.js';
import { useSharedStyles } from './styles.js';

const useStyles = makeStyles({
  toolbar: { display: 'flex', alignItems: 'center', justifyContent: 'space-between', gap: tokens.spacingHorizontalM, flexWrap: 'wrap', marginBottom: tokens.spacingVerticalM },
  grid: {
    display: 'grid',
    gridTemplateColumns: 'repeat(auto-fill, minmax(280px, 1fr))',
    gap: tokens.spacingHorizontalL,
    listStyleType: 'none',
    margin: 0,
    padding: 0,
  },
  entry: {
    display: 'flex',
    flexDirection: 'column',
    gap: tokens.spacingVerticalS,
    padding: tokens.spacingHorizontalL,
    borderRadius: tokens.borderRadiusLarge,
    backgroundColor: tokens.colorNeutralBackground1,
    boxShadow: tokens.shadow4,
    cursor: 'pointer',
    minWidth: 0,
    ':hover': { boxShadow: tokens.shadow8 },
  },
  head: { display: 'flex', gap: tokens.spacingHorizontalM, alignItems: 'center', minWidth: 0 },
  icon: { fontSize: '32px', flexShrink: 0, color: tokens.colorBrandForeground1 },
  name: {
    padding: 0,
    minWidth: 0,
    justifyContent: 'flex-start',
    fontWeight: tokens.fontWeightSemibold,
    fontSize: tokens.fontSizeBase400,
    overflow: 'hidden',
    textOverflow: 'ellipsis',
    whiteSpace: 'nowrap',
  },
  titles: { display: 'flex', flexDirection: 'column', minWidth: 0 },
  summary: {
    color: tokens.colorNeutralForeground2,
    display: '-webkit-box',
    WebkitLineClamp: 3,
    WebkitBoxOrient: 'vertical',
    overflow: 'hidden',
    minHeight: '3.6em',
  },
  marks: { display: 'flex', gap: tokens.spacingHorizontalS, flexWrap: 'wrap', alignItems: 'center', marginTop: 'auto' },
  price: { marginRight: 'auto', fontWeight: tokens.fontWeightSemibold },
  banner: {
    display: 'flex',
    alignItems: 'center',
    gap: tokens.spacingHorizontalXL,
    padding: `${tokens.spacingVerticalXL} ${tokens.spacingHorizontalXXL}`,
    marginBottom: tokens.spacingVerticalL,
    borderRadius: tokens.borderRadiusXLarge,
    backgroundColor: tokens.colorBrandBackground2,
    color: tokens.colorNeutralForeground1,
    minWidth: 0,
  },
  bannerIcon: { fontSize: '56px', flexShrink: 0, color: tokens.colorBrandForeground1 },
  bannerText: { display: 'flex', flexDirection: 'column', gap: tokens.spacingVerticalXS, flexGrow: 1, minWidth: 0 },
  dots: { display: 'flex', gap: tokens.spacingHorizontalXS },
  dot: { width: '8px', height: '8px', borderRadius: '50%', backgroundColor: tokens.colorNeutralStroke1 },
  dotOn: { backgroundColor: tokens.colorBrandForeground1 },
});

function queryOpen() {
  return new URLSearchParams(window.location.search).get('open') || '';
}

function setQueryOpen(id) {
  const url = new URL(window.location.href);
  if (id) url.searchParams.set('open', id);
  else url.searchParams.delete('open');
  window.history.replaceState(window.history.state, '', `${url.pathname}${url.search}`);
}

function Marks({ row }) {
  const s = useStyles();
  const status = row.installed?.status;
  return (
    <div className={s.marks}>
      <Text className={s.price}>{priceText(row.manifest?.price)}</Text>
      {row.listed && !row.available && (
        <Badge appearance="tint" color="warning">
          coming soon
        </Badge>
      )}
      {row.update && (
        <Badge appearance="filled" color="brand">
          update {row.update}
        </Badge>
      )}
      {status === 'installed' && (
        <Badge appearance="tint" color="success">
          installed
        </Badge>
      )}
      {status === 'disabled' && (
        <Badge appearance="tint" color="subtle">
          disabled
        </Badge>
      )}
    </div>
  );
}

function Entry({ row, categories, onOpen }) {
  const s = useStyles();
  const shared = useSharedStyles();
  const m = row.manifest || {};
  const name = m.name || row.id;
  return (
    <li className={s.entry} aria-label={name} onClick={() => onOpen(row.id)}>
      <div className={s.head}>
        <ManifestIcon manifest={m} categories={categories} className={s.icon} />
        <div className={s.titles}>
          <Button
            appearance="transparent"
            className={s.name}
            onClick={(e) => {
              e.stopPropagation();
              onOpen(row.id);
            }}
          >
            {name}
          </Button>
          <Caption1 className={shared.muted}>{m.publisher || 'unknown publisher'}</Caption1>
        </div>
      </div>
      <Body1 className={s.summary}>{summaryOf(m)}</Body1>
      <Marks row={row} />
    </li>
  );
}

function Banner({ rows, categories, onOpen }) {
  const s = useStyles();
  const [at, setAt] = useState(0);
  useEffect(() => {
    if (rows.length < 2) return undefined;
    const t = setInterval(() => setAt((n) => n + 1), BANNER_EVERY_MS);
    return () => clearInterval(t);
  }, [rows.length]);
  if (rows.length === 0) return null;
  const i = at % rows.length;
  const row = rows[i];
  const m = row.manifest || {};
  return (
    <section className={s.banner} aria-label="Recommended" aria-roledescription="carousel">
      <ManifestIcon manifest={m} categories={categories} className={s.bannerIcon} />
      <div className={s.bannerText} aria-live="polite">
        <Caption1>Recommended</Caption1>
        <Subtitle2 as="h2">{m.name || row.id}</Subtitle2>
        <Body1>{summaryOf(m)}</Body1>
        {rows.length > 1 && (
          <div className={s.dots} aria-hidden="true">
            {rows.map((r, n) => (
              <span key={r.id} className={`${s.dot} ${n === i ? s.dotOn : ''}`} />
            ))}
          </div>
        )}
      </div>
      <Button appearance="primary" onClick={() => onOpen(row.id)}>
        View {m.name || row.id}
      </Button>
    </section>
  );
}

export function Marketplace() {
  const s = useStyles();
  const shared = useSharedStyles();
  const { api, reloadContributions } = useConsole();
  const [data, setData] = useState(null);
  const [categories, setCategories] = useState([]);
  const [error, setError] = useState(null);
  const [tab, setTab] = useState('recommended');
  const [search, setSearch] = useState('');
  const [open, setOpenState] = useState(queryOpen);

  const load = useCallback(async () => {
    try {
      const [catalog, installed] = await Promise.all([api.get('/api/marketplace/catalog'), api.get('/api/marketplace/installed')]);
      setData({ catalog: Array.isArray(catalog?.catalog) ? catalog.catalog : [], installed: Array.isArray(installed?.installed) ? installed.installed : [] });
      setError(null);
    } catch (err) {
      setError(err);
    }
  }, [api]);
  useEffect(() => {
    load();
    api.get('/api/marketplace/categories').then((r) => setCategories(Array.isArray(r?.categories) ? r.categories : []), () => setCategories([]));
  }, [api, load]);
  useLive(['extension'], load);
  useEffect(() => {
    const on = () => setOpenState(queryOpen());
    window.addEventListener('popstate', on);
    return () => window.removeEventListener('popstate', on);
  }, []);
  const setOpen = (id) => {
    setQueryOpen(id);
    setOpenState(id);
  };
  const changed = useCallback(() => {
    load();
    reloadContributions?.();
  }, [load, reloadContributions]);

  const rows = data ? listings(data.catalog, data.installed) : [];
  const installedCount = rows.filter((r) => r.installed).length;
  const shown = searchListings(tabRows(rows, tab), search);
  const featured = featuredOf(rows);
  const current = rows.find((r) => r.id === open) || null;

  return (
    <section>
      <PageHeader title="Marketplace" />
      <ErrorBar error={error} />
      {!data && !error && <Spinner label="Loading…" />}
      {data && (
        <>
          {data.catalog.length === 0 && (
            <MessageBar intent="info" style={{ marginBottom: tokens.spacingVerticalM }}>
              <MessageBarBody>
                There is no catalogue source: listings come from this engine's publisher extension or from the mothership. Installed extensions still appear under the Installed tab.
              </MessageBarBody>
            </MessageBar>
          )}
          <div className={s.toolbar}>
            <TabList selectedValue={tab} onTabSelect={(_, d) => setTab(d.value)} aria-label="Marketplace tabs">
              <Tab value="recommended">Recommended</Tab>
              <Tab value="all">All products</Tab>
              <Tab value="installed">{installedCount > 0 ? `Installed (${installedCount})` : 'Installed'}</Tab>
            </TabList>
            <Input contentBefore={<SearchRegular />} placeholder="Search extensions" aria-label="Search extensions" value={search} onChange={(_, d) => setSearch(d.value)} />
          </div>
          {tab === 'recommended' && !search && <Banner rows={featured} categories={categories} onOpen={setOpen} />}
          {shown.length === 0 ? (
            <Body1 className={shared.muted}>{search ? 'No extension matches the search.' : tab === 'installed' ? 'No extension is installed.' : 'The catalogue lists no extension.'}</Body1>
          ) : (
            <ul className={s.grid} aria-label="Extensions">
              {shown.map((r) => (
                <Entry key={r.id} row={r} categories={categories} onOpen={setOpen} />
              ))}
            </ul>
          )}
        </>
      )}
      {current && <MarketDrawer row={current} categories={categories} onClose={() => setOpen('')} onChanged={changed} />}
    </section>
  );
}
