// The column at the left: logo, name and subtitle, the step list, the elevation badge and the version.
import logo from '../assets/logo.svg';
import type { StepRow } from '../screenChoice';
import { IconAlertCircle, IconCheck, IconShieldCheck, IconSpinner } from './icons';

const CAPTION = { pending: 'Pending', active: 'In Progress', done: 'Done', error: 'Error' };

export function SideRail({ steps, isElevated, subtitle, version }: { steps: StepRow[]; isElevated: boolean; subtitle: string; version?: string }) {
  return (
    <aside className="rail">
      <div>
        <div className="rail-brand">
          <img src={logo} alt="Varnex" draggable={false} />
          <div>
            <div className="rail-name">Varnex Desktop</div>
            <div className="rail-subtitle">{subtitle}</div>
          </div>
        </div>
        <ol className="steps">
          {steps.map((step, i) => (
            <li className="step" key={step.key} data-step-state={step.state} data-step={step.key}>
              <div className="step-marker-col">
                <div className="step-marker">
                  {step.state === 'pending' ? i + 1 : null}
                  {step.state === 'active' ? <IconSpinner size={16} /> : null}
                  {step.state === 'done' ? <IconCheck size={16} /> : null}
                  {step.state === 'error' ? <IconAlertCircle size={16} /> : null}
                </div>
                {i < steps.length - 1 ? <div className="step-connector" /> : null}
              </div>
              <div>
                <div className="step-label">{step.label}</div>
                <div className="step-caption">{CAPTION[step.state]}</div>
              </div>
            </li>
          ))}
        </ol>
      </div>
      <div className="rail-footer">
        <span>
          {isElevated ? (
            <span className="admin-pill" title="Running elevated"><IconShieldCheck size={12} /> Admin</span>
          ) : null}
        </span>
        <span>{version !== undefined ? `v${version}` : ''}</span>
      </div>
    </aside>
  );
}
