// The create form that takes the projects screen's place when a chosen folder matches no project.
import { useState } from 'react';
import { validateProjectName } from './projectsLogic';

export function CreateProjectForm(props: {
  folder: string;
  defaultName: string;
  creating: boolean;
  formError: string | null;
  onCancel: () => void;
  onSubmit: (name: string, description: string) => Promise<void>;
}) {
  const [name, setName] = useState(props.defaultName);
  const [description, setDescription] = useState('');
  const [validation, setValidation] = useState<string | null>(null);
  const shown = props.formError ?? validation;

  const submit = (e: React.FormEvent) => {
    e.preventDefault();
    setValidation(null);
    const problem = validateProjectName(name);
    if (problem) {
      setValidation(problem);
      return;
    }
    void props.onSubmit(name.trim(), description.trim());
  };

  return (
    <main className="create-project" data-testid="create-project-form">
      <h1>Create New Project</h1>
      <p className="create-subtitle">Fill in the project details to get started</p>
      {shown && <div className="message-box" role="alert">{shown}</div>}
      <form onSubmit={submit}>
        <label htmlFor="project-name" className="endpoint-label">
          Project Name <span className="required">*</span>
        </label>
        <input id="project-name" className="endpoint-input" placeholder="Enter project name" value={name}
          disabled={props.creating} onChange={(e) => setName(e.target.value)} />
        <p className="endpoint-help">
          Choose a unique name for your project.<span className="reserved-note"> Note: Cannot use "Default Project"</span>
        </p>
        <label htmlFor="project-description" className="endpoint-label">
          Description <span className="optional">(optional)</span>
        </label>
        <textarea id="project-description" className="endpoint-input" rows={4} placeholder="Enter project description..."
          value={description} disabled={props.creating} onChange={(e) => setDescription(e.target.value)} />
        <p className="endpoint-help">Add a description to help you remember what this project is about</p>
        <div className="endpoint-label">Project Location</div>
        <div className="project-location" data-testid="project-location">{props.folder}</div>
        <p className="endpoint-help">This is the folder where your project will be stored</p>
        <div className="endpoint-buttons">
          <button type="button" className="button-secondary" disabled={props.creating} onClick={props.onCancel}>Cancel</button>
          <button type="submit" className="button-primary" data-testid="create-project-submit" disabled={props.creating}>
            {props.creating ? (
              <>
                <span className="mini-spinner mini-spinner-white" /> Creating...
              </>
            ) : (
              'Create Project →'
            )}
          </button>
        </div>
      </form>
    </main>
  );
}
