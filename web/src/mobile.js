import "./mobile.css";

// The phone page: it reaches the desktop's terminals through the bridge.
document.querySelector("#status").textContent = "Velmor — aguardando a ponte do computador";
