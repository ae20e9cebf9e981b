// Extension pages on a node's page: tabs of their own beside the page's
// tabs, and pages embedded in the overview, power and networking views.
import { useMemo } from 'react';
import { tokens } from '@fluentui/react-components';
import { useConsole } from './context.js';
import { ExtensionPage } from './ExtensionPage.jsx';
import { contributionPage, contributionsFor } from './nav.js';

// What an embedded page is about: the node and its compute origin.
function useNodeContext(node) {
  const o = node?.origin || null;
  return useMemo(
    () => ({ kind: 'node', node_id: node?.id || '', provider_ref: o?.provider_ref || '', account: o?.account || '', region: o?.region || '' }),
    [node?.id, o?.provider_ref, o?.account, o?.region],
  );
}

const tabValue = (c) => `ext:${c.ext_id}:${c.nav_id}`;

// The node's extension tabs: [{value, label, item}].
export function nodeExtensionTabs(contributions, node) {
  return contributionsFor(contributions, 'node', '', node).map((c) => ({ value: tabValue(c), label: c.label || contributionPage(c), item: c }));
}

export function NodeExtensionTab({ tab, node }) {
  const context = useNodeContext(node);
  return <ExtensionPage key={tab.value} extId={tab.item.ext_id} page={contributionPage(tab.item)} context={context} />;
}

// The pages of the extensions that fill `slot` on this node.
export function NodeSlot({ slot, node }) {
  const { contributions } = useConsole();
  const context = useNodeContext(node);
  const items = contributionsFor(contributions, 'node', slot, node);
  return items.map((c) => (
    <div key={tabValue(c)} role="region" aria-label={c.label || contributionPage(c)} style={{ marginTop: tokens.spacingVerticalM }}>
      <ExtensionPage extId={c.ext_id} page={contributionPage(c)} context={context} />
    </div>
  ));
}
