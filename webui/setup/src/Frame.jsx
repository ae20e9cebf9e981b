// The page around every screen: product heading, the card, the versions.
import { Caption1, makeStyles, Subtitle2, Title2, tokens } from '@fluentui/react-components';

const useStyles = makeStyles({
  page: {
    minHeight: '100vh',
    boxSizing: 'border-box',
    display: 'flex',
    flexDirection: 'column',
    alignItems: 'center',
    padding: `${tokens.spacingVerticalXXXL} ${tokens.spacingHorizontalL}`,
    backgroundColor: tokens.colorNeutralBackground2,
    color: tokens.colorNeutralForeground1,
  },
  head: { width: '100%', maxWidth: '760px', marginBottom: tokens.spacingVerticalL },
  brand: { display: 'flex', alignItems: 'baseline', gap: tokens.spacingHorizontalM },
  sub: { color: tokens.colorNeutralForeground3 },
  card: {
    width: '100%',
    maxWidth: '760px',
    boxSizing: 'border-box',
    backgroundColor: tokens.colorNeutralBackground1,
    borderRadius: tokens.borderRadiusXLarge,
    boxShadow: tokens.shadow8,
    padding: tokens.spacingHorizontalXXL,
  },
  foot: { marginTop: tokens.spacingVerticalXL, color: tokens.colorNeutralForeground3 },
});

export function Frame({ engineVersion, children }) {
  const s = useStyles();
  return (
    <div className={s.page}>
      <header className={s.head}>
        <div className={s.brand}>
          <Title2 as="h1">Quarnel</Title2>
          <Subtitle2 className={s.sub}>Installer</Subtitle2>
        </div>
      </header>
      <main className={s.card}>{children}</main>
      <footer className={s.foot}>
        <Caption1>
          engine {engineVersion || '…'} · installer {__APP_VERSION__}
        </Caption1>
      </footer>
    </div>
  );
}
