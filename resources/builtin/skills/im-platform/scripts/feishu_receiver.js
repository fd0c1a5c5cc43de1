#!/usr/bin/env node
// Keeps Feishu's long connection open and writes one JSON line
// {"sender_id", "content"} to standard output for every text message a user
// sends to the application, after the line {"ready": true} once the
// connection is up. Diagnostics go to standard error. Exits non-zero when
// the connection cannot be made, and stops when its standard input ends (the
// program that started it holds the other end).
'use strict';

// The line for one im.message.receive_v1 event, or null when the event is
// not a user's text message.
function toLine(event) {
  const data = event && (event.event || event);
  if (!data || !data.message || !data.sender) return null;
  if (data.sender.sender_type && data.sender.sender_type !== 'user') return null;
  if (data.message.message_type !== 'text') return null;
  const ids = data.sender.sender_id || {};
  const senderId = ids.open_id || '';
  let text = '';
  try {
    const parsed = JSON.parse(data.message.content || '{}');
    text = typeof parsed.text === 'string' ? parsed.text : '';
  } catch (err) {
    return null;
  }
  if (!senderId) return null;
  return JSON.stringify({ sender_id: senderId, content: text });
}

function main() {
  const { loadSdk, credentials, domain, fail } = require('./feishu_common');
  const lark = loadSdk();
  const { appId, appSecret } = credentials();
  // Standard output carries only the JSON lines: the SDK's own messages go
  // to standard error.
  const logger = {
    error: (...a) => process.stderr.write('feishu: ' + a.join(' ') + '\n'),
    warn: (...a) => process.stderr.write('feishu: ' + a.join(' ') + '\n'),
    info: () => {},
    debug: () => {},
    trace: () => {},
  };
  const dispatcher = new lark.EventDispatcher({
    logger,
    loggerLevel: lark.LoggerLevel.warn,
  }).register({
    'im.message.receive_v1': async (event) => {
      const line = toLine(event);
      if (line) process.stdout.write(line + '\n');
    },
  });
  const client = new lark.WSClient({
    appId,
    appSecret,
    domain: domain(lark),
    loggerLevel: lark.LoggerLevel.warn,
    logger,
    onReady: () => process.stdout.write(JSON.stringify({ ready: true }) + '\n'),
    onError: (err) => fail('connection failed: ' + (err && err.message ? err.message : err)),
  });
  client.start({ eventDispatcher: dispatcher }).catch((err) => {
    fail('connection failed: ' + (err && err.message ? err.message : err));
  });
  const stop = () => {
    try {
      client.close({ force: true });
    } finally {
      process.exit(0);
    }
  };
  process.on('SIGTERM', stop);
  process.on('SIGINT', stop);
  process.stdin.on('end', stop);
  process.stdin.on('error', stop);
  process.stdin.resume();
}

module.exports = { toLine };

if (require.main === module) main();
