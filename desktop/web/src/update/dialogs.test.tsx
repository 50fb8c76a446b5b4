import { describe, expect, it } from 'vitest';
import { renderToStaticMarkup } from 'react-dom/server';
import { ReleaseNotesView, isWebLink } from './ReleaseNotesView';
import { countdownTick, showsBlockingDialog, showsPrompt } from './UpdateDialogs';
import type { UpdateOffer } from './updateController';

const notes = (md: string) => renderToStaticMarkup(<ReleaseNotesView markdown={md} />);

describe('release notes', () => {
  it('renders headings, lists, code and web links', () => {
    const html = notes('## New\n\n- one\n- two\n\n`code`\n\n[site](https://example.com/x)');
    expect(html).toContain('<h2>New</h2>');
    expect(html).toContain('<li>one</li>');
    expect(html).toMatch(/<code style="[^"]*monospace[^"]*">code<\/code>/);
    expect(html).toContain('<a href="https://example.com/x" target="_blank" rel="noopener noreferrer"');
  });

  it('shows raw HTML as text, loads no image and links no other scheme', () => {
    const html = notes('<img src=x onerror=alert(1)>\n\n![pic](https://example.com/a.png)\n\n[bad](javascript:alert(1)) [file](file:///etc/passwd)');
    expect(html).not.toContain('<img');
    expect(html).toContain('&lt;img src=x onerror=alert(1)&gt;');
    expect(html).not.toContain('javascript:');
    expect(html).not.toContain('href="file:');
    expect(html).toContain('<span>bad</span>');
    expect([isWebLink('https://a'), isWebLink('http://a'), isWebLink('javascript:x'), isWebLink('mailto:a@b'), isWebLink(undefined)]).toEqual([
      true, true, false, false, false,
    ]);
  });
});

describe('which view shows', () => {
  const offer = (o: Partial<UpdateOffer>): UpdateOffer => ({ shouldUpdate: true, updateMode: 'prompt', version: '3.1.0', blocking: false, ...o });
  it('follows the offer', () => {
    const cases: [UpdateOffer | null, boolean, boolean][] = [
      [null, false, false],
      [offer({ blocking: true }), true, false],
      [offer({}), false, true],
      [offer({ updateMode: 'force-reinstall', installPackageUrl: 'u', installPackageSignature: 's', blocking: true }), true, false],
      [offer({ updateMode: 'force-reinstall', installPackageUrl: 'u', blocking: true }), false, false],
      [offer({ updateMode: 'silent-prompt' }), false, true],
    ];
    for (const [o, blocking, prompt] of cases) {
      expect([showsBlockingDialog(o), showsPrompt(o)]).toEqual([blocking, prompt]);
    }
  });

  it('counts down from 10 and restarts at the end; a cancel stops it', () => {
    let value: number | null = 10;
    const shown: number[] = [];
    let restarted = 0;
    for (let i = 0; i < 12 && value !== null; i += 1) {
      shown.push(value);
      const t = countdownTick(value, false);
      if (t.restart) restarted += 1;
      value = t.restart ? null : t.next;
    }
    expect(shown).toEqual([10, 9, 8, 7, 6, 5, 4, 3, 2, 1]);
    expect(restarted).toBe(1);
    expect(countdownTick(5, true)).toEqual({ next: null, restart: false });
  });
});
