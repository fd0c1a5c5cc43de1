// Shared by the Feishu receiver and sender: credentials and settings from the
// environment and the SDK, found through NODE_PATH (the program sets it to
// the folder where set-up installed the SDK).
'use strict';

function loadSdk() {
  try {
    return require('@larksuiteoapi/node-sdk');
  } catch (err) {
    fail('the Feishu SDK (@larksuiteoapi/node-sdk) is not installed: run scripts/setup (' +
         err.message + ')');
  }
}

// The SDK refuses any other app id shape without telling its caller.
const APP_ID_SHAPE = /^cli_[0-9a-fA-F]{16}$/;

function credentials() {
  const appId = (process.env.FEISHU_APP_ID || '').trim();
  const appSecret = (process.env.FEISHU_APP_SECRET || '').trim();
  if (!appId || !appSecret) {
    fail('FEISHU_APP_ID and FEISHU_APP_SECRET must be set in the environment');
  }
  if (!APP_ID_SHAPE.test(appId)) {
    fail('invalid app id ' + JSON.stringify(appId) + ': it must be "cli_" followed by 16 ' +
         'hexadecimal digits');
  }
  return { appId, appSecret };
}

// FEISHU_DOMAIN selects the service: "feishu" (the default), "lark" or the
// base URL of another host (tests, private deployments).
function domain(lark) {
  const value = (process.env.FEISHU_DOMAIN || '').trim();
  if (!value || value.toLowerCase() === 'feishu') return lark.Domain.Feishu;
  if (value.toLowerCase() === 'lark') return lark.Domain.Lark;
  return value.replace(/\/+$/, '');
}

function baseUrl(lark) {
  const d = domain(lark);
  if (d === lark.Domain.Feishu) return 'https://open.feishu.cn';
  if (d === lark.Domain.Lark) return 'https://open.larksuite.com';
  return d;
}

// The proxy for `url` from HTTPS_PROXY / HTTP_PROXY (either spelling), or
// '' when NO_PROXY names its host or none is set.
function proxyFor(url) {
  let target;
  try {
    target = new URL(url);
  } catch (err) {
    return '';
  }
  const env = (name) => process.env[name] || process.env[name.toLowerCase()] || '';
  const noProxy = env('NO_PROXY').split(',').map((s) => s.trim().toLowerCase()).filter(Boolean);
  const host = target.hostname.toLowerCase();
  if (noProxy.some((p) => p === '*' || host === p.replace(/^\./, '') ||
                          host.endsWith(p.startsWith('.') ? p : '.' + p))) {
    return '';
  }
  const secure = target.protocol === 'https:' || target.protocol === 'wss:';
  return (secure ? env('HTTPS_PROXY') : env('HTTP_PROXY')) || env('ALL_PROXY');
}

// An agent for WebSocket connections through the proxy, or undefined.
function proxyAgent(url) {
  const proxy = proxyFor(url);
  if (!proxy) return undefined;
  try {
    const { HttpsProxyAgent } = require('https-proxy-agent');
    return new HttpsProxyAgent(proxy);
  } catch (err) {
    process.stderr.write('feishu: proxy ' + proxy + ' not usable: ' + err.message + '\n');
    return undefined;
  }
}

// A logger that writes the SDK's warnings and errors to standard error
// (standard output carries only JSON lines), with the secret masked.
function stderrLogger(secret) {
  const hide = (text) => (secret ? String(text).split(secret).join('***') : String(text));
  const write = (...a) => process.stderr.write('feishu: ' + hide(a.map((x) =>
    (x && x.message ? x.message : typeof x === 'string' ? x : JSON.stringify(x))).join(' ')) + '\n');
  return { error: write, warn: write, info() {}, debug() {}, trace() {} };
}

function fail(message) {
  process.stderr.write('feishu: ' + message + '\n');
  process.exit(2);
}

module.exports = { loadSdk, credentials, domain, baseUrl, proxyFor, proxyAgent, stderrLogger,
                   fail, APP_ID_SHAPE };
