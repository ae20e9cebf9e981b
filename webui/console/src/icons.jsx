// The console's icon names: the sidebar's own short names, the category
// and navigation names that manifests use, and the kinds of extension that
// have icons of their own. An unknown name draws the puzzle piece; an
// inline SVG icon is drawn only after sanitising.
import { makeStyles, mergeClasses } from '@fluentui/react-components';
import {
  AppsRegular,
  BoxRegular,
  BuildingRegular,
  CertificateRegular,
  ClockRegular,
  CloudRegular,
  GlobeLocationRegular,
  GlobeRegular,
  HistoryRegular,
  MailRegular,
  MoneyRegular,
  PaymentRegular,
  PeopleRegular,
  PlugConnectedRegular,
  PulseRegular,
  PuzzlePieceRegular,
  ReceiptRegular,
  ServerMultipleRegular,
  ServerRegular,
  SettingsRegular,
  ShieldKeyholeRegular,
  StorageRegular,
} from '@fluentui/react-icons';
import { isInlineSVG, sanitize } from './sanitize.js';

export const ICONS = {
  server: ServerRegular,
  servers: ServerMultipleRegular,
  globe: GlobeRegular,
  cloud: CloudRegular,
  money: MoneyRegular,
  payment: PaymentRegular,
  receipt: ReceiptRegular,
  box: BoxRegular,
  building: BuildingRegular,
  apps: AppsRegular,
  history: HistoryRegular,
  clock: ClockRegular,
  people: PeopleRegular,
  settings: SettingsRegular,
  puzzle: PuzzlePieceRegular,
  'apps-24-regular': AppsRegular,
  'server-24-regular': ServerRegular,
  'globe-24-regular': GlobeRegular,
  'storage-24-regular': StorageRegular,
  'pulse-24-regular': PulseRegular,
  'shield-keyhole-24-regular': ShieldKeyholeRegular,
  'mail-24-regular': MailRegular,
  'puzzle-piece-24-regular': PuzzlePieceRegular,
};

// Icons of the extension kinds (manifest `type`) that have one.
const TYPE_ICONS = {
  'ip-provider': GlobeLocationRegular,
  'dns-provider': GlobeRegular,
  'certificate-provider': CertificateRegular,
  role: PlugConnectedRegular,
};

export const iconOf = (name) => ICONS[name] || PuzzlePieceRegular;

const useStyles = makeStyles({
  svg: { display: 'inline-flex', flexShrink: 0, width: '1em', height: '1em', '& svg': { width: '100%', height: '100%', fill: 'currentColor' } },
});

// An icon by name (the kit's `icon`): {name, ...props of the icon}.
export function Icon({ name, ...props }) {
  const C = iconOf(name);
  return <C {...props} />;
}

// A manifest's icon: its inline SVG (sanitised) or name, else its kind's,
// else its category's, else the puzzle piece.
export function ManifestIcon({ manifest, categories = [], className, ...props }) {
  const s = useStyles();
  const icon = manifest?.icon || '';
  if (isInlineSVG(icon)) {
    return (
      <span className={mergeClasses(s.svg, className)} role="img" aria-label={manifest?.name || 'icon'} dangerouslySetInnerHTML={{ __html: sanitize(icon) }} {...props} />
    );
  }
  let C = ICONS[icon];
  if (!C) C = TYPE_ICONS[manifest?.type];
  if (!C) C = ICONS[categories.find((c) => c.id === manifest?.category)?.icon];
  if (!C) C = PuzzlePieceRegular;
  return <C className={className} {...props} />;
}
