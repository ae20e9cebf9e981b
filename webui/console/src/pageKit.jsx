// What extensions' console UI scripts build their pages with: the console's
// own React, widget set, icons and building blocks, set on the window
// before any such script runs (window.__plenth), and the object the scripts
// register their pages in (window.__plenthExt).
import * as React from 'react';
import * as Fluent from '@fluentui/react-components';
import {
  Button,
  DrawerBody,
  DrawerFooter,
  DrawerHeader,
  DrawerHeaderTitle,
  OverlayDrawer,
  Tab,
  TabList,
  Tooltip,
  tokens,
} from '@fluentui/react-components';
import { DismissRegular, InfoRegular } from '@fluentui/react-icons';
import { DataRow, DataTable, PageHeader, Paginator, Stats } from './components.jsx';
import { Icon } from './icons.jsx';
import { nextSort, sortRows } from './lists.js';

// A side panel with its title, a close button, its body and a footer of
// actions.
export function AppDrawer({ open, onClose, title, actions, size = 'medium', modalType = 'modal', children, ...rest }) {
  return (
    <OverlayDrawer open={open} position="end" size={size} modalType={modalType} onOpenChange={(_, d) => !d.open && onClose?.()} {...rest}>
      <DrawerHeader>
        <DrawerHeaderTitle action={<Button appearance="subtle" aria-label="Close" icon={<DismissRegular />} onClick={() => onClose?.()} />}>
          {title}
        </DrawerHeaderTitle>
      </DrawerHeader>
      <DrawerBody>{children}</DrawerBody>
      {actions && <DrawerFooter style={{ flexWrap: 'wrap' }}>{actions}</DrawerFooter>}
    </OverlayDrawer>
  );
}

// A page's title with its actions beside it.
export function PageToolbar({ title, children }) {
  return <PageHeader title={title}>{children}</PageHeader>;
}

// Tabs over `tabs` [{value, label}]; onChange gets the chosen value.
export function PageTabs({ tabs = [], value, onChange, label = 'Tabs' }) {
  return (
    <TabList selectedValue={value} onTabSelect={(_, d) => onChange?.(d.value)} aria-label={label} style={{ marginBottom: tokens.spacingVerticalM }}>
      {tabs.map((t) => (
        <Tab key={t.value} value={t.value}>
          {t.label}
        </Tab>
      ))}
    </TabList>
  );
}

// A help mark whose tooltip holds the text.
export function Help({ text, children }) {
  return (
    <Tooltip content={text ?? children} relationship="description">
      <Button appearance="transparent" size="small" aria-label="Help" icon={<InfoRegular />} />
    </Tooltip>
  );
}

// A list's sort state: {sort, dir}, the header's onSort and the rows sorted.
export function useSort(initial = { sort: '', dir: 'asc' }) {
  const [sort, setSort] = React.useState(initial);
  const onSort = React.useCallback((key) => setSort((s) => nextSort(s, key)), []);
  const sorted = React.useCallback((rows, accessor) => (sort.sort ? sortRows(rows, sort.sort, sort.dir, accessor) : rows), [sort]);
  return { sort, onSort, sorted };
}

export const UI = {
  AppDrawer,
  PageToolbar,
  PageTabs,
  Pager: Paginator,
  DataList: DataTable,
  DataRow,
  Stats,
  Help,
  useSort,
};

// Sets the kit once; a registry that scripts made before is kept. `jsx` is
// React's createElement (type, props, ...children).
export function installPageKit(win = window) {
  win.__plenth = { react: React, jsx: React.createElement, fluent: Fluent, icon: Icon, ui: UI };
  if (!win.__plenthExt || typeof win.__plenthExt !== 'object') win.__plenthExt = {};
}
