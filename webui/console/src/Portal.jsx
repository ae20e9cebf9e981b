// The customer portal's frame; its screens come with the portal API.
import { Badge, Button, makeStyles, mergeClasses, Subtitle1, Text, tokens } from '@fluentui/react-components';
import { SignOutRegular } from '@fluentui/react-icons';
import { NotAvailable } from './NotAvailable.jsx';
import { onLinkClick } from './router.jsx';

const SECTIONS = [
  { id: 'overview', label: 'Overview' },
  { id: 'subscriptions', label: 'Subscriptions' },
  { id: 'billing', label: 'Billing' },
  { id: 'team', label: 'Team' },
];

const useStyles = makeStyles({
  root: { minHeight: '100vh', backgroundColor: tokens.colorNeutralBackground2, color: tokens.colorNeutralForeground1 },
  header: {
    display: 'flex',
    alignItems: 'center',
    gap: tokens.spacingHorizontalL,
    height: '52px',
    padding: `0 ${tokens.spacingHorizontalL}`,
    backgroundColor: tokens.colorNeutralBackground1,
    borderBottom: `1px solid ${tokens.colorNeutralStroke2}`,
  },
  brand: { color: tokens.colorBrandForeground1, fontWeight: tokens.fontWeightBold },
  tabs: { display: 'flex', gap: tokens.spacingHorizontalXS, flexGrow: 1 },
  tab: {
    padding: `${tokens.spacingVerticalS} ${tokens.spacingHorizontalM}`,
    borderRadius: tokens.borderRadiusMedium,
    color: tokens.colorNeutralForeground2,
    textDecorationLine: 'none',
    ':hover': { backgroundColor: tokens.colorNeutralBackground1Hover },
  },
  active: { color: tokens.colorBrandForeground2, backgroundColor: tokens.colorBrandBackground2, fontWeight: tokens.fontWeightSemibold },
  main: { maxWidth: '1100px', margin: '0 auto', padding: tokens.spacingHorizontalXXL },
});

export function Portal({ user, section, onLogout }) {
  const s = useStyles();
  const current = SECTIONS.find((x) => x.id === section);
  return (
    <div className={s.root}>
      <header className={s.header}>
        <Subtitle1 className={s.brand}>Quarnel</Subtitle1>
        <nav className={s.tabs} aria-label="Portal">
          {SECTIONS.map((x) => {
            const href = `/portal/${x.id}`;
            return (
              <a key={x.id} href={href} className={mergeClasses(s.tab, x.id === section && s.active)} aria-current={x.id === section ? 'page' : undefined} onClick={(e) => onLinkClick(e, href)}>
                {x.label}
              </a>
            );
          })}
        </nav>
        <Text weight="semibold">{user.name || user.username}</Text>
        <Badge appearance="tint" color="success">
          customer
        </Badge>
        <Button appearance="subtle" icon={<SignOutRegular />} onClick={onLogout}>
          Log out
        </Button>
      </header>
      <main className={s.main}>
        <NotAvailable title={current ? current.label : section} />
      </main>
    </div>
  );
}
