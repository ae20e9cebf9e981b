import { describe, expect, it } from 'vitest';
import {
  adminError,
  consoleListen,
  consoleURL,
  dbError,
  dbProblem,
  engineTarget,
  listenError,
  DEFAULT_DB,
  describeProbe,
  domainError,
  finishRequest,
  normalizeDomain,
  publicURLError,
  publicURLIsLoopback,
  reconnectRequest,
  splitListen,
  submitAction,
} from './form.js';

describe('system domain', () => {
  it.each([
    ['example.com', ''],
    ['  Control.Example.COM ', ''],
    ['a.b.c.io', ''],
    ['x-1.example.org', ''],
    ['', 'required'],
    ['   ', 'required'],
    ['localhost', 'valid'],
    ['under_score.com', 'valid'],
    ['-lead.com', 'valid'],
    ['trail-.com', 'valid'],
    ['example.c', 'valid'],
    ['example.123', 'valid'],
    [`${'a'.repeat(64)}.com`, 'valid'],
    [`${'a'.repeat(63)}.com`, ''],
  ])('%j', (text, want) => {
    const got = domainError(text);
    if (want === '') expect(got).toBe('');
    else expect(got.toLowerCase()).toContain(want);
  });

  it('is sent trimmed and lower-cased', () => {
    expect(normalizeDomain('  Control.Example.COM ')).toBe('control.example.com');
  });
});

describe('database fields', () => {
  it('start from the engine defaults', () => {
    expect(DEFAULT_DB).toEqual({ host: '127.0.0.1', port: '5432', name: 'quarnel', user: 'dovrin', pass: '', ssl: false });
  });

  it.each([
    [{}, ''],
    [{ pass: '' }, 'password is required'],
    [{ user: '  ' }, 'login'],
    [{ port: 'abc' }, 'number'],
    [{ port: '99999' }, 'from 1 to 65535'],
    [{ port: '0' }, 'from 1 to 65535'],
    [{ port: '' }, ''],
    [{ port: ' 6543 ' }, ''],
  ])('%j', (change, want) => {
    const got = dbError({ ...DEFAULT_DB, pass: 'pw', ...change });
    if (want === '') expect(got).toBe('');
    else expect(got).toContain(want);
  });
});

describe('administrator', () => {
  it.each([
    [{ user: 'admin', password: '12345678', confirm: '12345678' }, ''],
    [{ user: 'admin', password: '1234567', confirm: '1234567' }, 'at least 8'],
    [{ user: 'admin', password: '12345678', confirm: '12345679' }, 'do not match'],
    [{ user: ' ', password: '12345678', confirm: '12345678' }, 'user name'],
    [{ user: 'admin', password: 'ü'.repeat(8), confirm: 'ü'.repeat(8) }, ''],
  ])('%j', (admin, want) => {
    const got = adminError(admin);
    if (want === '') expect(got).toBe('');
    else expect(got).toContain(want);
  });
});

describe('public URL', () => {
  it.each([
    ['https://console.example.com', '', false],
    ['http://10.0.0.5:8090', '', false],
    ['http://127.0.0.1:8090', '', true],
    ['http://localhost:8090/', '', true],
    ['http://[::1]:8090', '', true],
    ['http://127.1.2.3', '', true],
    ['http://127.1', '', true],
    ['http://localhost.:8090', '', true],
    ['http://app.localhost', '', true],
    ['http://[::ffff:127.0.0.1]:8090', '', true],
    ['http://127.example.com', '', false],
    ['http://127.0.0.1.nip.io', '', false],
    ['http://[::ffff:10.0.0.1]', '', false],
    ['http://[fd00::1]', '', false],
    ['', 'required', false],
    ['console.example.com', 'full address', false],
    ['ftp://example.com', 'full address', false],
    ['http://example.com/a b', 'spaces', false],
    ['http://exa mple.com', 'spaces', false],
    ['  https://console.example.com  ', '', false],
  ])('%j', (url, err, loopback) => {
    const got = publicURLError(url);
    if (err === '') expect(got).toBe('');
    else expect(got).toContain(err);
    expect(publicURLIsLoopback(url)).toBe(loopback);
  });
});

describe('console listen address', () => {
  it.each([
    ['0.0.0.0:8090', ''],
    [' 127.0.0.1:9000 ', ''],
    [':8090', ''],
    ['localhost:8090', ''],
    ['[::1]:8090', ''],
    ['console.internal:443', ''],
    ['', 'required'],
    ['   ', 'required'],
    ['nonsense', 'port after a colon'],
    ['127.0.0.1:99999', 'from 1 to 65535'],
    ['127.0.0.1:0', 'from 1 to 65535'],
    ['127.0.0.1:80a', 'from 1 to 65535'],
    ['<b>x</b>', 'port after a colon'],
    ['<b>x</b>:80', 'IP address or a host name'],
    ['a b:80', 'spaces'],
    ['[::1', 'port after a colon'],
    ['[x y]:80', 'spaces'],
    ['[zz]:80', 'IP address or a host name'],
  ])('%j', (listen, want) => {
    const got = listenError(listen);
    if (want === '') expect(got).toBe('');
    else expect(got).toContain(want);
  });
});

describe('database problems', () => {
  const db = { ...DEFAULT_DB, host: 'db.example', port: '5999', pass: 'pw' };
  it.each([
    ['dovrindb: connect db.example:5999/quarnel: dial tcp 10.0.0.2:5999: connect: connection refused', 'Nothing accepts connections at db.example:5999'],
    ['wrong user or password', 'refused the login'],
    ['dovrindb: resolve "db.example": Name or service not known', 'host name db.example could not be found'],
    ['dovrindb: connect db.example:5999/quarnel: i/o timeout', 'db.example:5999 does not answer'],
    ['dovrindb: connect: tls: handshake failure', 'TLS'],
  ])('%j', (raw, words) => {
    const p = dbProblem(raw, db);
    expect(p.text).toContain(words);
    expect(p.details).toBe(raw);
  });

  it('passes a text no rule knows as it is, without details', () => {
    expect(dbProblem('dovrin-db 0.1.0 is too old', db)).toEqual({ text: 'dovrin-db 0.1.0 is too old', details: '' });
    expect(dbProblem('', db)).toEqual({ text: '', details: '' });
  });
});

describe('console listen in the summary', () => {
  it.each([
    ['  0.0.0.0:9000 ', '127.0.0.1:8090', '0.0.0.0:9000'],
    ['', '127.0.0.1:8090', '127.0.0.1:8090'],
    ['   ', '127.0.0.1:8090', '127.0.0.1:8090'],
    ['', '', ''],
  ])('%j beside the wizard %j is %j', (listen, wizard, want) => {
    expect(consoleListen(listen, wizard)).toBe(want);
  });
});

describe('submitting a step', () => {
  const complete = { engine: true, general: false, network: true, admin: true };
  const probe = { installed: false };
  it.each([
    [{ step: 'engine', probe: null }, 'test'],
    [{ step: 'engine', probe: null, testing: true }, 'none'],
    [{ step: 'engine', probe: null, dbErr: 'A database login is required.' }, 'none'],
    [{ step: 'engine', probe }, 'next'],
    [{ step: 'general', probe }, 'none'],
    [{ step: 'network', probe }, 'next'],
    [{ step: 'finish', probe, last: true }, 'none'],
    [{ step: 'reconnect', probe: { installed: true }, last: true }, 'none'],
  ])('%j does %s', (state, want) => {
    expect(submitAction({ testing: false, dbErr: '', complete, last: false, ...state })).toBe(want);
  });
});

describe('request bodies', () => {
  const db = { host: ' db ', port: '5432', name: 'quarnel', user: 'admin', pass: ' secret ', ssl: true };
  const network = { listen: '0.0.0.0:8090', publicURL: 'https://c.example.com' };

  it('finish carries every field the engine reads, the domain normalised', () => {
    const body = finishRequest({ db, network, domain: ' Example.COM ', admin: { user: 'root', password: 'pw123456', confirm: 'pw123456' } });
    expect(body).toEqual({
      db: { host: ' db ', port: '5432', name: 'quarnel', user: 'admin', pass: ' secret ', ssl: true },
      listen: '0.0.0.0:8090',
      public_url: 'https://c.example.com',
      system_domain: 'example.com',
      admin_user: 'root',
      admin_password: 'pw123456',
    });
  });

  it('reconnect carries only the database and the network', () => {
    expect(Object.keys(reconnectRequest({ db, network }))).toEqual(['db', 'listen', 'public_url']);
  });
});

describe('describeProbe', () => {
  const base = { ok: true, db_exists: true, schema_version: 0, empty: true, installed: false, admin_user: '', engine_version: '0.2.1' };
  it.each([
    [{ db_exists: false }, 'create'],
    [{}, 'empty'],
    [{ empty: false }, 'foreign'],
    [{ empty: false, schema_version: 93, admin_user: 'admin' }, 'unfinished'],
    [{ empty: false, schema_version: 93, installed: true, admin_user: 'boss' }, 'installed'],
  ])('%j is %s', (change, kind) => {
    const d = describeProbe({ ...base, ...change });
    expect(d.kind).toBe(kind);
    expect(d.text).toContain('0.2.1');
  });

  it('names the existing administrator of an installation', () => {
    expect(describeProbe({ ...base, installed: true, schema_version: 93, admin_user: 'boss' }).text).toContain('boss');
  });
});

describe('console address after the restart', () => {
  const page = { protocol: 'http:', hostname: 'wiz.example.net' };
  it.each([
    ['0.0.0.0:8090', 'http://wiz.example.net:8090/'],
    [':9000', 'http://wiz.example.net:9000/'],
    ['[::]:8090', 'http://wiz.example.net:8090/'],
    ['::', 'http://wiz.example.net:8090/'],
    ['10.1.2.3:8443', 'http://10.1.2.3:8443/'],
    ['console.example.com', 'http://console.example.com:8090/'],
    ['[fd00::5]:8090', 'http://[fd00::5]:8090/'],
    ['', 'http://wiz.example.net:8090/'],
  ])('%j opens %s', (listen, want) => {
    expect(consoleURL(listen, page)).toBe(want);
  });

  it('keeps the page scheme and an IPv6 page host in brackets', () => {
    expect(consoleURL('0.0.0.0:8090', { protocol: 'https:', hostname: '[fd00::1]' })).toBe('https://[fd00::1]:8090/');
    expect(consoleURL('0.0.0.0:8090', { protocol: 'https:', hostname: 'fd00::1' })).toBe('https://[fd00::1]:8090/');
  });

  it('splits listen addresses', () => {
    expect(splitListen('[::1]:80')).toEqual({ host: '::1', port: '80' });
    expect(splitListen('h:1')).toEqual({ host: 'h', port: '1' });
  });
});

describe('engineTarget', () => {
  it.each([
    [{ host: '', port: '', name: '', user: ' admin ' }, { addr: '127.0.0.1:5432', name: 'quarnel', user: 'admin' }],
    [{ host: '::1', port: '6000', name: 'cp', user: 'root' }, { addr: '[::1]:6000', name: 'cp', user: 'root' }],
    [{ host: ' db.lan ', port: ' 5433 ', name: ' qn ', user: 'u' }, { addr: 'db.lan:5433', name: 'qn', user: 'u' }],
  ])('%j', (db, want) => {
    expect(engineTarget({ ...db, pass: '', ssl: false })).toEqual(want);
  });
});
