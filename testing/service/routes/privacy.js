// The privacy-policy page that the installer's welcome screen links to (its default privacy address).
'use strict';

const PAGE = `<!doctype html>
<html lang="en"><head><meta charset="utf-8"><title>Varnex Privacy Policy</title>
<style>body{font-family:system-ui,sans-serif;margin:3rem;max-width:42rem;color:#28282a}</style>
</head><body><h1 id="title">Varnex Privacy Policy</h1>
<p>This page stands in for the privacy policy of the hosted service in local runs and tests.</p>
</body></html>`;

function register(ctx) {
  ctx.app.get('/privacy', (req, res) => res.type('html').send(PAGE));
}

module.exports = { register };
