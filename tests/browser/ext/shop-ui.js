// The console UI script of the browser tests' "ext.shop": plain JavaScript
// on the console's page kit, as a publisher would ship it.
(function () {
  const { react: React, jsx: h, fluent: F, ui } = window.__plenth;

  function Home({ plenth }) {
    const [echo, setEcho] = React.useState('');
    const ping = async () => {
      const reply = await plenth.invoke('echo', { n: 1 });
      setEcho(JSON.stringify(reply.payload));
    };
    return h(
      'section',
      null,
      h(ui.PageToolbar, { title: 'Shop home' }, h(F.Button, { appearance: 'primary', onClick: ping }, 'Ping')),
      h(ui.Stats, { items: [{ label: 'Orders', value: 7 }, { label: 'Page', value: plenth.page }] }),
      echo ? h('p', { role: 'status' }, 'Echo: ' + echo) : null,
      plenth.context ? h('p', null, 'On ' + plenth.context.kind + ' ' + plenth.context.node_id) : null,
    );
  }

  function DiskEditor({ value, onChange }) {
    return h(
      F.Field,
      { label: 'Disk GB' },
      h(F.Input, { value: String(value.gb ?? ''), onChange: (_, d) => onChange({ ...value, gb: Number(d.value) }) }),
    );
  }

  window.shopLoads = (window.shopLoads || 0) + 1;
  window.__plenthExt['ext.shop'] = { home: Home, 'node-tab': Home, 'resource:disk': DiskEditor };
})();
