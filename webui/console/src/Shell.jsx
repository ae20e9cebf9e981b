// The operator console's frame: header, collapsible and resizable sidebar
// with the navigation, and the page area.
import { useCallback, useRef } from 'react';
import {
  Badge,
  Button,
  Caption1,
  makeStyles,
  MessageBar,
  MessageBarBody,
  mergeClasses,
  Subtitle1,
  Text,
  Tooltip,
  tokens,
} from '@fluentui/react-components';
import { PanelLeftContractRegular, PanelLeftExpandRegular, SignOutRegular, WeatherMoonRegular, WeatherSunnyRegular } from '@fluentui/react-icons';
import { useEngineLink } from './context.js';
import { timeText } from './fleet.js';
import { iconOf } from './icons.jsx';
import { onLinkClick } from './router.jsx';
import { useTabState } from './state.js';

export const SIDEBAR_MIN = 180;
export const SIDEBAR_MAX = 380;
export const SIDEBAR_DEFAULT = 240;

const ROLE_BADGE = { admin: 'brand', operator: 'informative', viewer: 'subtle', customer: 'success' };

const useStyles = makeStyles({
  root: {
    display: 'grid',
    gridTemplateRows: '52px minmax(0, 1fr)',
    // Never wider than the window, whatever a page holds.
    gridTemplateColumns: 'minmax(0, 1fr)',
    height: '100vh',
    backgroundColor: tokens.colorNeutralBackground2,
    color: tokens.colorNeutralForeground1,
  },
  header: {
    display: 'flex',
    alignItems: 'center',
    gap: tokens.spacingHorizontalM,
    padding: `0 ${tokens.spacingHorizontalL}`,
    backgroundColor: tokens.colorNeutralBackground1,
    borderBottom: `1px solid ${tokens.colorNeutralStroke2}`,
  },
  brand: { color: tokens.colorBrandForeground1, fontWeight: tokens.fontWeightBold },
  versions: { display: 'flex', gap: tokens.spacingHorizontalS, color: tokens.colorNeutralForeground3 },
  grow: { flexGrow: 1 },
  user: { display: 'flex', alignItems: 'center', gap: tokens.spacingHorizontalS, minWidth: 0 },
  userName: { minWidth: 0, maxWidth: '240px', overflow: 'hidden', textOverflow: 'ellipsis', whiteSpace: 'nowrap' },
  body: { display: 'flex', minHeight: 0 },
  side: {
    position: 'relative',
    boxSizing: 'border-box',
    flexShrink: 0,
    overflowY: 'auto',
    overflowX: 'hidden',
    backgroundColor: tokens.colorNeutralBackground1,
    borderRight: `1px solid ${tokens.colorNeutralStroke2}`,
    paddingTop: tokens.spacingVerticalM,
    paddingBottom: tokens.spacingVerticalM,
  },
  section: {
    display: 'block',
    padding: `${tokens.spacingVerticalM} ${tokens.spacingHorizontalL} ${tokens.spacingVerticalXS}`,
    color: tokens.colorNeutralForeground3,
    textTransform: 'uppercase',
    letterSpacing: '0.06em',
    fontSize: tokens.fontSizeBase100,
    fontWeight: tokens.fontWeightSemibold,
  },
  entry: {
    display: 'flex',
    alignItems: 'center',
    gap: tokens.spacingHorizontalM,
    margin: `1px ${tokens.spacingHorizontalS}`,
    padding: `${tokens.spacingVerticalS} ${tokens.spacingHorizontalM}`,
    borderRadius: tokens.borderRadiusMedium,
    color: tokens.colorNeutralForeground2,
    textDecorationLine: 'none',
    whiteSpace: 'nowrap',
    fontSize: tokens.fontSizeBase300,
    ':hover': { backgroundColor: tokens.colorNeutralBackground1Hover, color: tokens.colorNeutralForeground1 },
    ':focus-visible': { outline: `2px solid ${tokens.colorStrokeFocus2}`, outlineOffset: '-2px' },
  },
  active: {
    backgroundColor: tokens.colorBrandBackground2,
    color: tokens.colorBrandForeground2,
    fontWeight: tokens.fontWeightSemibold,
    ':hover': { backgroundColor: tokens.colorBrandBackground2Hover, color: tokens.colorBrandForeground2 },
  },
  icon: { fontSize: '20px', flexShrink: 0 },
  resizer: {
    position: 'absolute',
    top: 0,
    right: 0,
    width: '6px',
    height: '100%',
    cursor: 'col-resize',
    touchAction: 'none',
    ':hover': { backgroundColor: tokens.colorBrandStroke2 },
    ':focus-visible': { backgroundColor: tokens.colorBrandStroke1, outlineStyle: 'none' },
  },
  main: { flexGrow: 1, overflow: 'auto', padding: `${tokens.spacingVerticalXL} ${tokens.spacingHorizontalXXL}`, minWidth: 0 },
});

function Sidebar({ sections, path, collapsed, width, setWidth }) {
  const s = useStyles();
  const ref = useRef(null);
  const clamp = (w) => Math.max(SIDEBAR_MIN, Math.min(SIDEBAR_MAX, Math.round(w)));

  const onPointerDown = useCallback(
    (e) => {
      e.preventDefault();
      const el = e.currentTarget;
      el.setPointerCapture(e.pointerId);
      const left = ref.current.getBoundingClientRect().left;
      const move = (ev) => setWidth(clamp(ev.clientX - left));
      const up = () => {
        el.removeEventListener('pointermove', move);
        el.removeEventListener('pointerup', up);
      };
      el.addEventListener('pointermove', move);
      el.addEventListener('pointerup', up);
    },
    [setWidth],
  );

  const onKeyDown = (e) => {
    if (e.key === 'ArrowLeft') setWidth((w) => clamp(w - 10));
    else if (e.key === 'ArrowRight') setWidth((w) => clamp(w + 10));
    else return;
    e.preventDefault();
  };

  return (
    <nav ref={ref} className={s.side} style={{ width: collapsed ? 56 : width }} aria-label="Console">
      {sections.map((sec) => (
        <div key={sec.name}>
          {!collapsed && <span className={s.section}>{sec.name}</span>}
          {sec.entries.map((e) => {
            const Icon = iconOf(e.icon);
            const active = path === e.path || path.startsWith(`${e.path}/`);
            const link = (
              <a
                key={e.path}
                href={e.path}
                className={mergeClasses(s.entry, active && s.active)}
                aria-current={active ? 'page' : undefined}
                aria-label={collapsed ? e.label : undefined}
                onClick={(ev) => onLinkClick(ev, e.path)}
              >
                <Icon className={s.icon} />
                {!collapsed && e.label}
              </a>
            );
            return collapsed ? (
              <Tooltip key={e.path} content={e.label} relationship="label" positioning="after">
                {link}
              </Tooltip>
            ) : (
              link
            );
          })}
        </div>
      ))}
      {!collapsed && (
        <div
          className={s.resizer}
          role="separator"
          aria-orientation="vertical"
          aria-label="Resize sidebar"
          aria-valuemin={SIDEBAR_MIN}
          aria-valuemax={SIDEBAR_MAX}
          aria-valuenow={width}
          tabIndex={0}
          onPointerDown={onPointerDown}
          onKeyDown={onKeyDown}
        />
      )}
    </nav>
  );
}

// While the engine cannot be reached, what the page shows is as of the
// loss: say so, on every page.
function LinkLostBar() {
  const link = useEngineLink();
  if (!link.lost) return null;
  return (
    <MessageBar intent="error" role="alert" style={{ marginBottom: tokens.spacingVerticalM }}>
      <MessageBarBody>
        Connection to the engine lost at {timeText(link.lostAt)}. This page shows what was known then and updates again when the engine answers; node states are not aged meanwhile.
      </MessageBarBody>
    </MessageBar>
  );
}

export function Shell({ user, versions, dark, onToggleTheme, onLogout, sections, path, children }) {
  const s = useStyles();
  const [collapsed, setCollapsed] = useTabState('quarnel.sidebar.collapsed', false);
  const [width, setWidth] = useTabState('quarnel.sidebar.width', SIDEBAR_DEFAULT);
  return (
    <div className={s.root}>
      <header className={s.header}>
        <Button
          appearance="subtle"
          icon={collapsed ? <PanelLeftExpandRegular /> : <PanelLeftContractRegular />}
          aria-label={collapsed ? 'Expand sidebar' : 'Collapse sidebar'}
          aria-expanded={!collapsed}
          onClick={() => setCollapsed(!collapsed)}
        />
        <Subtitle1 className={s.brand}>Quarnel</Subtitle1>
        <div className={s.versions}>
          <Caption1>engine {versions.engine || '—'}</Caption1>
          <Caption1>web {versions.web}</Caption1>
        </div>
        <div className={s.grow} />
        <Tooltip content={dark ? 'Switch to the light theme' : 'Switch to the dark theme'} relationship="label">
          <Button appearance="subtle" icon={dark ? <WeatherSunnyRegular /> : <WeatherMoonRegular />} onClick={onToggleTheme} />
        </Tooltip>
        <div className={s.user}>
          <Text weight="semibold" className={s.userName} title={user.name || user.username}>
            {user.name || user.username}
          </Text>
          <Badge appearance="tint" color={ROLE_BADGE[user.role] || 'subtle'}>
            {user.role || 'viewer'}
          </Badge>
        </div>
        <Button appearance="subtle" icon={<SignOutRegular />} onClick={onLogout}>
          Log out
        </Button>
      </header>
      <div className={s.body}>
        <Sidebar sections={sections} path={path} collapsed={collapsed} width={width} setWidth={setWidth} />
        <main className={s.main}>
          <LinkLostBar />
          {children}
        </main>
      </div>
    </div>
  );
}
