// Groups error reports that differ only in volatile parts (times, ids, addresses, numbers) under one fingerprint.

const VOLATILE = new RegExp(
  [
    String.raw`\d{4}-\d{2}-\d{2}[T ]\d{2}:\d{2}:\d{2}(?:\.\d+)?(?:Z|[+-]\d{2}:?\d{2})?`,
    String.raw`\d{4}-\d{2}-\d{2}`,
    String.raw`\d{2}:\d{2}:\d{2}(?:\.\d+)?`,
    String.raw`[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}`,
    String.raw`0x[0-9a-f]+`,
    String.raw`\b\d{1,3}\.\d{1,3}\.\d{1,3}\.\d{1,3}\b`,
    String.raw`[0-9a-f]{8,64}`,
    String.raw`\b\d+\b`,
    String.raw`\S+@\S+\.\S+`,
  ].join('|'),
  'gi',
);
const BRACKETED = /\[[^[\]]*<\.\.\.>[^[\]]*\]/g;

export function fingerprintMessage(message: string): string {
  return message.replace(VOLATILE, '<...>').replace(BRACKETED, '[<...>]');
}
