// What a person reads when something goes wrong, in headless Chromium against a scripted bridge: the failure
// screen names the failing step's own cause, the download screen says why it tries again, and the details panel
// wraps lines between words and shows failure classes as words.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { status, useScreens } from './harness.mjs';

const { openPage } = useScreens();

const NOT_FOUND = 'master installer not found: expected exact target Varnex Desktop_3.0.17_x64-setup.exe beside the '
  + 'bootstrapper or in deterministic dev build roots';

test('a missing package: the screen says the package is missing, not that it ran, and gives no antivirus advice', async () => {
  const p = await openPage({ setup_status: status() });
  await p.emit({ phase: 'install_master', stage: 'installing', message: 'Installing Varnex Desktop…', percent: 0, overall_percent: 66,
    step_index: 2, step_total: 3 });
  await p.emit({ phase: 'install_master', stage: 'error', error_class: 'fatal', message: NOT_FOUND, percent: 0, overall_percent: 0,
    correlation_id: '6760f1e0-1f4c' });
  await p.page.getByRole('heading', { name: 'The Varnex Desktop package is missing' }).waitFor();
  assert.equal(await p.page.locator('[data-status-line]').innerText(), "Setup couldn't find the package that installs Varnex Desktop.");
  assert.equal(await p.page.locator('[data-error-cause] p').innerText(),
    'The Varnex Desktop installation package was not found next to the installer.');
  const screen = await p.page.locator('main').innerText();
  assert.doesNotMatch(screen, /antivirus|ran but didn't complete/i);
  assert.equal(await p.page.locator('[data-footer="error"]').getByRole('button', { name: 'Try again' }).count(), 1);
  // The details log shows the failure's class as words.
  const lines = await p.page.locator('.details-line').allInnerTexts();
  assert.ok(lines.some((l) => l.endsWith(`${NOT_FOUND} (cannot continue)`)), lines.join('\n'));
  assert.ok(lines.every((l) => !/<(fatal|retryable|user_fixable)>/.test(l)), lines.join('\n'));
  // Every part of the screen is inside the window.
  const bottom = await p.page.locator('.reference').evaluate((el) => el.getBoundingClientRect().bottom);
  assert.ok(bottom <= 620, `the reference code ends at ${bottom}px`);
  await p.shot('cause-missing-package');
  await p.done();
});

test('a download that fails and waits: the screen shows the reason whole while it retries', async () => {
  const p = await openPage({ setup_status: status() });
  const base = { phase: 'download_image', stage: 'installing', percent: 0, overall_percent: 0, step_index: 0, step_total: 4 };
  await p.emit({ ...base, message: 'Downloading Varnex VM image…', downloaded_bytes: 0 });
  await p.emit({ ...base, message: 'Downloading Varnex VM image… 50.0 MB', downloaded_bytes: 52428800 });
  const reason = 'The download was interrupted: server returned HTTP 503. Trying again in 4.3 s (attempt 3 of 5)…';
  await p.emit({ ...base, message: reason, error_class: 'retryable', downloaded_bytes: 52428800 });
  await p.page.locator('[data-retry-reason]').waitFor();
  assert.equal(await p.page.locator('h1').innerText(), 'Downloading Varnex VM image');
  assert.equal(await p.page.locator('[data-retry-reason] .alert-description').innerText(), reason);
  assert.ok(await p.page.locator('[data-retry-reason]').isVisible());
  // Shown whole: the notice is not cut off.
  assert.ok(await p.page.locator('[data-retry-reason] .alert-description').evaluate((el) => el.scrollWidth <= el.clientWidth));
  assert.match(await p.page.locator('[data-download-stats]').innerText(), /50\.0 MB/);
  await p.shot('cause-download-retrying');

  // The next bytes replace the notice with the ordinary figures.
  await p.emit({ ...base, message: 'Downloading Varnex VM image… 51.0 MB', downloaded_bytes: 53477376 });
  await p.page.locator('[data-retry-reason]').waitFor({ state: 'detached' });
  assert.equal(await p.page.locator('.status-text').innerText(), 'Downloading Varnex VM image… 51.0 MB');
  await p.done();
});

test('a step that retries outside the download shows its reason on the progress screen', async () => {
  const p = await openPage({ setup_status: status() });
  const reason = 'Installing Varnex Desktop failed: timed out after 600s waiting for the master installer to finish (retrying in 2.3s)…';
  await p.emit({ phase: 'install_master', stage: 'installing', error_class: 'retryable', message: reason, percent: 0, overall_percent: 0 });
  await p.page.locator('[data-retry-reason]').waitFor();
  assert.equal(await p.page.locator('[data-retry-reason] .alert-description').innerText(), reason);
  await p.done();
});

test('the details panel breaks lines between words, and only a word longer than a line inside itself', async () => {
  const p = await openPage({ setup_status: status() });
  const words = 'Downloading Varnex VM image failed: request error: Could not resolve host: images.example.invalid '
    + '(retrying in 2.1s) while the machine was checking its configuration and preparing the virtual machine';
  const long = `path=${'C:\\ProgramData\\Varnex\\Desktop\\shared\\'.repeat(6)}varnex-vm.wsl.gz`;
  await p.emit({ phase: 'download_image', stage: 'installing', error_class: 'retryable', message: words, percent: 0, overall_percent: 0 });
  await p.emit({ phase: 'download_image', stage: 'installing', message: long, percent: 0, overall_percent: 0 });
  await p.page.locator('.details-toggle').click();
  const split = await p.page.locator('.details-line', { hasText: 'Could not resolve host' }).evaluate((line) => {
    // Every word's characters lie on one line box.
    const node = line.firstChild;
    const broken = [];
    let at = 0;
    for (const word of node.textContent.split(' ')) {
      const range = document.createRange();
      range.setStart(node, at);
      range.setEnd(node, at + word.length);
      const tops = new Set([...range.getClientRects()].map((r) => Math.round(r.top)));
      if (tops.size > 1) broken.push(word);
      at += word.length + 1;
    }
    const all = document.createRange();
    all.selectNodeContents(node);
    return { broken, lines: new Set([...all.getClientRects()].map((r) => Math.round(r.top))).size };
  });
  assert.deepEqual(split.broken, [], 'no word is split across lines');
  assert.ok(split.lines >= 2, 'the line does wrap');
  // A word longer than the panel still wraps rather than running out of it.
  const overflow = await p.page.locator('.details-line', { hasText: 'varnex-vm.wsl.gz' }).evaluate((el) => el.scrollWidth - el.clientWidth);
  assert.equal(overflow, 0);
  await p.done();
});
