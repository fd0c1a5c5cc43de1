// Shared by the Feishu receiver and sender: credentials from the environment
// and the SDK, found through NODE_PATH (the program sets it to the folder
// where set-up installed the SDK).
'use strict';

function loadSdk() {
  try {
    return require('@larksuiteoapi/node-sdk');
  } catch (err) {
    fail('the Feishu SDK (@larksuiteoapi/node-sdk) is not installed: run scripts/setup (' +
         err.message + ')');
  }
}

function credentials() {
  const appId = process.env.FEISHU_APP_ID || '';
  const appSecret = process.env.FEISHU_APP_SECRET || '';
  if (!appId || !appSecret) {
    fail('FEISHU_APP_ID and FEISHU_APP_SECRET must be set in the environment');
  }
  return { appId, appSecret };
}

// FEISHU_DOMAIN selects another API host (for tests or Lark); the default is
// the SDK's Feishu domain.
function domain(lark) {
  return process.env.FEISHU_DOMAIN || lark.Domain.Feishu;
}

function fail(message) {
  process.stderr.write('feishu: ' + message + '\n');
  process.exit(2);
}

module.exports = { loadSdk, credentials, domain, fail };
