	v1	a1	v2	a2	v3	a3
    
