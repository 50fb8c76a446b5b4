// Entry of the hosted-service stand-in: `node testing/service`, port from PORT
// (default 3000, 0 picks a free one), loopback address from SERVICE_HOST (default
// 127.0.0.1). Prints one "listening on <url>" line when ready.
'use strict';

const { startService } = require('./service');

function portFromEnv() {
  const text = process.env.PORT === undefined || process.env.PORT === '' ? '3000' : process.env.PORT;
  const port = Number(text);
  if (!/^\d+$/.test(text) || port > 65535) {
    console.error(`PORT must be a number from 0 to 65535, got "${text}"`);
    process.exit(2);
  }
  return port;
}

startService({ port: portFromEnv(), host: process.env.SERVICE_HOST || undefined })
  .then((service) => {
    console.log(`listening on ${service.url}`);
    let closing = false;
    const stop = () => {
      if (closing) return;
      closing = true;
      service.close().then(() => process.exit(0));
    };
    process.on('SIGINT', stop);
    process.on('SIGTERM', stop);
  })
  .catch((err) => {
    console.error(`cannot start the service: ${err.message}`);
    process.exit(1);
  });
