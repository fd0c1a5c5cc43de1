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

// `text` with every trace of the credentials hidden: the app secret (as
// written and JSON-escaped), token and secret fields of the service's
// answers, bearer tokens and the service's token texts (t-, a-, u-...).
function redact(text, secret) {
  let out = String(text);
  if (secret && secret.length >= 6) {
    const escaped = JSON.stringify(secret).slice(1, -1);
    for (const form of new Set([secret, escaped])) out = out.split(form).join('***');
  }
  return out
    .replace(/("?\b(?:tenant_access_token|app_access_token|user_access_token|access_token|refresh_token|app_secret)\b"?\s*[:=]\s*"?)([^"\s,;&}]+)/gi,
             (m, key) => key + '***')
    .replace(/\b(Bearer\s+)[^\s"',;}]+/gi, (m, word) => word + '***')
    .replace(/\b[tau]-[A-Za-z0-9._-]{16,}/g, '***');
}

// The secret the running script was given (masked in everything it writes).
function currentSecret() {
  return (process.env.FEISHU_APP_SECRET || '').trim();
}

// A quiet logger for the SDK: nothing below errors and warnings, and those
// go to standard error (standard output carries only results) as their
// message text only (never the request settings or headers an error object
// carries), with the credentials hidden.
function stderrLogger(secret) {
  const text = (x, depth = 0) => {
    if (typeof x === 'string') return x;
    if (x === null || x === undefined || typeof x !== 'object') return String(x);
    if (depth > 2) return '';
    if (Array.isArray(x)) return x.map((item) => text(item, depth + 1)).filter(Boolean).join(' ');
    if (typeof x.message === 'string') return x.message;
    // A service answer: its code and msg, nothing else it carries.
    const parts = [];
    if (x.code !== undefined) parts.push('code ' + String(x.code));
    if (typeof x.msg === 'string') parts.push(x.msg);
    return parts.join(': ');
  };
  const write = (...a) => process.stderr.write(
    'feishu: ' + redact(a.map((x) => text(x)).join(' '), secret || currentSecret()).slice(0, 2000) +
    '\n');
  return { error: write, warn: write, info() {}, debug() {}, trace() {} };
}

function fail(message) {
  process.stderr.write('feishu: ' + redact(message, currentSecret()) + '\n');
  process.exit(2);
}

module.exports = { loadSdk, credentials, domain, baseUrl, proxyFor, proxyAgent, stderrLogger,
                   redact, fail, APP_ID_SHAPE };
