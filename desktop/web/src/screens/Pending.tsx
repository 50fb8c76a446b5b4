// Screens whose content comes with their own change; until then each route shows its name, so the route table
// and the window modes can be driven end to end.
export function PendingScreen({ title }: { title: string }) {
  return (
    <main className="pending-screen">
      <h1>{title}</h1>
    </main>
  );
}
