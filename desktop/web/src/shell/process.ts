// Process control, loaded on demand: the update interface restarts the program through it.
import { invoke } from './bridge';

export function exit(code = 0): Promise<unknown> {
  return invoke('plugin:process|exit', { code });
}

export function relaunch(): Promise<unknown> {
  return invoke('plugin:process|restart');
}
