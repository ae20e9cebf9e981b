// The page of a screen that this build does not offer yet.
import { Body1, makeStyles, tokens } from '@fluentui/react-components';
import { WrenchRegular } from '@fluentui/react-icons';
import { PageHeader } from './components.jsx';

const useStyles = makeStyles({
  box: {
    display: 'flex',
    alignItems: 'center',
    gap: tokens.spacingHorizontalM,
    padding: tokens.spacingHorizontalXL,
    borderRadius: tokens.borderRadiusLarge,
    border: `1px dashed ${tokens.colorNeutralStroke1}`,
    color: tokens.colorNeutralForeground2,
  },
});

export function NotAvailable({ title }) {
  const s = useStyles();
  return (
    <section>
      <PageHeader title={title} />
      <div className={s.box}>
        <WrenchRegular fontSize={24} />
        <Body1>{title} is not available yet in this version of the console.</Body1>
      </div>
    </section>
  );
}
